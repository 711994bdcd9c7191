import KioskHome from "@/components/kiosk/KioskHome";

export default function Page() {
  return <KioskHome />;
}
