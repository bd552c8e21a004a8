// A bar that fills from 0 to 100 percent, with its label beside it when there is one.

import "./progressBar.css";

export interface ProgressBarProps {
  pct: number;
  label?: string | undefined;
}

export function ProgressBar({ pct, label }: ProgressBarProps) {
  const value = Math.max(0, Math.min(100, Math.round(pct)));
  return (
    <div className="progress-row">
      <div
        className="progress"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={value}
        aria-label={label ?? "Progress"}
      >
        <span style={{ width: `${value}%` }} />
      </div>
      {label !== undefined && <span className="progress-label">{label}</span>}
    </div>
  );
}
