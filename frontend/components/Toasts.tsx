"use client";
import { Slide, ToastContainer, type CloseButtonProps } from "react-toastify";
import { FaXmark } from "react-icons/fa6";
import { setOneNoticeAtATime } from "@/lib/notify";

function CloseButton({ closeToast }: CloseButtonProps) {
  return (
    <button
      type="button"
      aria-label="close"
      className="pelmor-toast-close"
      onClick={(e) => {
        e.stopPropagation();
        closeToast(e);
      }}
    >
      <FaXmark color="#ffffff" size={14} />
    </button>
  );
}

/**
 * One notice container per page. On the kiosk one notice shows at a time (the rest wait their turn, but an error or warning takes a showing calm notice's place),
 * over the top bar's free middle (see globals.css), so a notice never covers a control of the page;
 * it slides in without overshooting the bar. On the desktop they stack in the side bar's free middle
 * (see DesktopFrame), scrolling there when they outgrow it, so they never cover a page's controls.
 */
export default function Toasts({ kiosk = false }: { kiosk?: boolean }) {
  // Before any notice of this page: an urgent notice takes a calm one's single place.
  setOneNoticeAtATime(kiosk);
  return kiosk ? (
    <ToastContainer position="top-center" newestOnTop closeButton={CloseButton} theme="dark" limit={1} transition={Slide} className="pelmor-kiosk-notices" />
  ) : (
    <ToastContainer position="bottom-right" newestOnTop closeButton={CloseButton} theme="dark" limit={6} className="pelmor-desktop-notices" />
  );
}
