import type { Metadata } from "next";
import AuthCallbackPage from "@/components/settings/AuthCallbackPage";

export const metadata: Metadata = { title: "Signing In" };

export default function Page() {
  return <AuthCallbackPage />;
}
