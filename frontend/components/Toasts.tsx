"use client";
import { ToastContainer, type CloseButtonProps } from "react-toastify";
import { FaXmark } from "react-icons/fa6";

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
      <FaXmark color="#ffffff" size={12} />
    </button>
  );
}

/** One notice container per page. */
export default function Toasts() {
  return <ToastContainer position="bottom-right" newestOnTop closeButton={CloseButton} theme="dark" limit={6} />;
}
