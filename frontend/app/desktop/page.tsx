import DesktopHome from "@/components/desktop/DesktopHome";

export default function Page() {
  return <DesktopHome />;
}
