import SettingsHub from "@/components/settings/SettingsHub";

export default function Page() {
  return <SettingsHub />;
}
