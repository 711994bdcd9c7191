import StartupRouter from "@/components/StartupRouter";

export default function Home() {
  return <StartupRouter />;
}
