import LogsPage from "@/components/settings/LogsPage";

export default function Page() {
  return <LogsPage mode="desktop" />;
}
