import AppBootScreen from "@/components/AppBootScreen";

export default function Loading() {
  return <AppBootScreen message="Loading interface..." />;
}
