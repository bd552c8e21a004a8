// Small line icons drawn in the current text colour.

import type { ReactNode } from "react";

/** The frame of every line icon: a 24-unit square drawn with round strokes in the text colour. */
export function IconFrame({
  children,
  size = 16,
  className,
}: {
  children: ReactNode;
  size?: number;
  className?: string | undefined;
}) {
  return (
    <svg
      className={className ? `icon ${className}` : "icon"}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.8"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export const PlusIcon = () => (
  <IconFrame>
    <path d="M12 5v14M5 12h14" />
  </IconFrame>
);
export const SearchIcon = () => (
  <IconFrame>
    <circle cx="11" cy="11" r="6.5" />
    <path d="m20 20-4.2-4.2" />
  </IconFrame>
);
export const PencilIcon = () => (
  <IconFrame size={14}>
    <path d="M4 20h4L19 9l-4-4L4 16v4Z" />
    <path d="m14 6 4 4" />
  </IconFrame>
);
export const TrashIcon = () => (
  <IconFrame size={14}>
    <path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3" />
  </IconFrame>
);
export const SidebarIcon = () => (
  <IconFrame>
    <rect x="3" y="4" width="18" height="16" rx="3" />
    <path d="M9 4v16" />
  </IconFrame>
);
export const BackIcon = () => (
  <IconFrame>
    <path d="M15 5 8 12l7 7" />
  </IconFrame>
);
export const DatabaseIcon = () => (
  <IconFrame>
    <ellipse cx="12" cy="6" rx="7" ry="3" />
    <path d="M5 6v12c0 1.7 3.1 3 7 3s7-1.3 7-3V6M5 12c0 1.7 3.1 3 7 3s7-1.3 7-3" />
  </IconFrame>
);
export const FolderIcon = () => (
  <IconFrame>
    <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V7Z" />
  </IconFrame>
);
export const PaletteIcon = () => (
  <IconFrame>
    <path d="M12 3a9 9 0 1 0 0 18c1.1 0 1.5-.8 1.5-1.6 0-1.2-1-1.6-1-2.6 0-.9.7-1.6 1.6-1.6H16a5 5 0 0 0 5-5C21 6.3 17 3 12 3Z" />
    <circle cx="7.5" cy="11" r="1" />
    <circle cx="10" cy="7" r="1" />
    <circle cx="15" cy="7.5" r="1" />
  </IconFrame>
);
export const BrainIcon = () => (
  <IconFrame>
    <path d="M9 4a3 3 0 0 0-3 3 3 3 0 0 0-2 5 3 3 0 0 0 2 5 3 3 0 0 0 6 0V6a2 2 0 0 0-3-2ZM15 4a3 3 0 0 1 3 3 3 3 0 0 1 2 5 3 3 0 0 1-2 5 3 3 0 0 1-6 0" />
  </IconFrame>
);
export const ShieldIcon = () => (
  <IconFrame>
    <path d="M12 3 5 6v6c0 4.4 3 7.6 7 9 4-1.4 7-4.6 7-9V6l-7-3Z" />
    <path d="m9 12 2 2 4-4" />
  </IconFrame>
);
export const GearIcon = () => (
  <IconFrame>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 2v3M12 19v3M4.2 4.2l2.1 2.1M17.7 17.7l2.1 2.1M2 12h3M19 12h3M4.2 19.8l2.1-2.1M17.7 6.3l2.1-2.1" />
  </IconFrame>
);
export const PinIcon = ({ filled = false }: { filled?: boolean }) => (
  <IconFrame size={14}>
    <path d="M9 3h6l-1 6 4 4H6l4-4-1-6ZM12 13v8" fill={filled ? "currentColor" : "none"} />
  </IconFrame>
);
export const ArrowDownIcon = () => (
  <IconFrame>
    <path d="M12 5v14M6 13l6 6 6-6" />
  </IconFrame>
);
export const CloseIcon = () => (
  <IconFrame size={14}>
    <path d="M6 6l12 12M18 6 6 18" />
  </IconFrame>
);
export const BugIcon = () => (
  <IconFrame>
    <rect x="8" y="7" width="8" height="12" rx="4" />
    <path d="M9 7a3 3 0 0 1 6 0M4 13h4M16 13h4M5 8l3 2M19 8l-3 2M5 18l3-2M19 18l-3-2" />
  </IconFrame>
);
export const RefreshIcon = () => (
  <IconFrame>
    <path d="M20 12a8 8 0 1 1-2.3-5.7L20 8.5" />
    <path d="M20 4v4.5h-4.5" />
  </IconFrame>
);
export const InfoIcon = () => (
  <IconFrame size={14}>
    <circle cx="12" cy="12" r="9" />
    <path d="M12 11v5M12 8h.01" />
  </IconFrame>
);
