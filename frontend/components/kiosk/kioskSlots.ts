/** The element id the drive pad puts its always-visible stop bar into (below the scrolling page). */
export const KIOSK_PAD_BAR_ID = "kiosk-pad-bar";
