import type { Metadata, Viewport } from "next";
import type { ReactNode } from "react";
import "react-toastify/dist/ReactToastify.css";
import "./globals.css";
import MainLayout from "@/components/MainLayout";
import Providers from "@/components/Providers";

export const metadata: Metadata = {
  // Each page names itself first: "Models – Pelmor Studio".
  title: { default: "Pelmor Studio - The #1 Hub of Robotics Control", template: "%s – Pelmor Studio" },
  description: "Pelmor Studio is the #1 hub of robotics control. Command and control your fleet of Tandrell robots.",
};

export const viewport: Viewport = { width: "device-width", initialScale: 1 };

export default function RootLayout({ children }: { children: ReactNode }) {
  return (
    <html lang="en">
      <body>
        <Providers>
          <MainLayout>{children}</MainLayout>
        </Providers>
      </body>
    </html>
  );
}
