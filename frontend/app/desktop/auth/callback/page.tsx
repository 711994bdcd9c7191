import AuthCallbackPage from "@/components/settings/AuthCallbackPage";

export default function Page() {
  return <AuthCallbackPage />;
}
