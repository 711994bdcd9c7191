import AccountPage from "@/components/settings/AccountPage";

export default function Page() {
  return <AccountPage />;
}
