import DeveloperSettingsPage from "@/components/settings/DeveloperSettingsPage";

export default function Page() {
  return <DeveloperSettingsPage />;
}
