import ModelsPage from "@/components/models/ModelsPage";

export default function Page() {
  return <ModelsPage />;
}
