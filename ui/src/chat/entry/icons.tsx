// Small line icons of the entry view, drawn in the text colour.

import { IconFrame } from "../../components/icons";

const PATHS = {
  copy: "M9 9h10v10H9zM5 15V5h10",
  check: "M5 12l5 5L19 7",
  edit: "M4 20h4L19 9l-4-4L4 16zM13 7l4 4",
  up: "M7 11v9H4v-9zM7 11l4-7c1.5 0 2.5 1 2.2 2.6L12.5 10H19c1 0 1.8 1 1.6 2l-1.4 6.4c-.2.9-1 1.6-2 1.6H7",
  down: "M7 13V4H4v9zM7 13l4 7c1.5 0 2.5-1 2.2-2.6L12.5 14H19c1 0 1.8-1 1.6-2l-1.4-6.4C19 4.7 18.2 4 17.2 4H7",
  redo: "M20 11a8 8 0 1 0-2.3 5.7M20 5v6h-6",
  step: "M9 6l6 6-6 6",
  memory: "M12 3a6 6 0 0 0-3.5 10.9V17h7v-3.1A6 6 0 0 0 12 3zM9.5 20h5",
  link: "M14 4h6v6M20 4l-9 9M18 14v6H4V6h6",
};

export type IconName = keyof typeof PATHS;

export function Icon({ name }: { name: IconName }) {
  return (
    <IconFrame>
      <path d={PATHS[name]} />
    </IconFrame>
  );
}
