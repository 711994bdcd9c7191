import type { Metadata } from "next";
import AccountPage from "@/components/settings/AccountPage";

export const metadata: Metadata = { title: "Account" };

export default function Page() {
  return <AccountPage />;
}
