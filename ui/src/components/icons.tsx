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
export const UserIcon = () => (
  <IconFrame>
    <circle cx="12" cy="8" r="4" />
    <path d="M4 21a8 8 0 0 1 16 0" />
  </IconFrame>
);
export const GlobeIcon = () => (
  <IconFrame>
    <circle cx="12" cy="12" r="9" />
    <path d="M3 12h18M12 3c2.5 2.7 3.8 5.7 3.8 9s-1.3 6.3-3.8 9c-2.5-2.7-3.8-5.7-3.8-9S9.5 5.7 12 3Z" />
  </IconFrame>
);
export const PlugIcon = () => (
  <IconFrame>
    <path d="M9 3v5M15 3v5M6 8h12v3a6 6 0 0 1-12 0V8ZM12 17v4" />
  </IconFrame>
);
export const CompassIcon = () => (
  <IconFrame>
    <circle cx="12" cy="12" r="9" />
    <path d="m15.5 8.5-2 5-5 2 2-5 5-2Z" />
  </IconFrame>
);
export const BooksIcon = () => (
  <IconFrame>
    <rect x="4" y="4" width="4" height="16" rx="1" />
    <rect x="10" y="4" width="4" height="16" rx="1" />
    <path d="m16 5.2 3.4-.9 3.1 15.2-3.4.9L16 5.2Z" />
  </IconFrame>
);
export const PulseIcon = () => (
  <IconFrame>
    <path d="M3 12h4l3-7 4 14 3-7h4" />
  </IconFrame>
);
export const SlidersIcon = () => (
  <IconFrame>
    <path d="M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0" />
    <circle cx="16" cy="6" r="2" />
    <circle cx="10" cy="12" r="2" />
    <circle cx="18" cy="18" r="2" />
  </IconFrame>
);
export const KeyIcon = () => (
  <IconFrame>
    <circle cx="8" cy="15" r="4" />
    <path d="m11 12 9-9M16 7l3 3M14 9l2 2" />
  </IconFrame>
);
export const ImageIcon = () => (
  <IconFrame>
    <rect x="3" y="5" width="18" height="14" rx="2" />
    <circle cx="9" cy="10" r="1.5" />
    <path d="m21 16-5-5-9 8" />
  </IconFrame>
);
export const FilmIcon = () => (
  <IconFrame>
    <rect x="3" y="5" width="18" height="14" rx="2" />
    <path d="M7 5v14M17 5v14M3 9h4M3 15h4M17 9h4M17 15h4" />
  </IconFrame>
);
export const MicIcon = () => (
  <IconFrame>
    <rect x="9" y="3" width="6" height="11" rx="3" />
    <path d="M5 11a7 7 0 0 0 14 0M12 18v3" />
  </IconFrame>
);
export const CodeIcon = () => (
  <IconFrame>
    <path d="m8 7-5 5 5 5M16 7l5 5-5 5M14 4l-4 16" />
  </IconFrame>
);
