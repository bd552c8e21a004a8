import { useState } from "react";
import { applyTheme, readTheme, type ThemeChoice } from "../lib/theme";

// This is the Linux edition: the system's own theme is "system", not the "Windows" of that edition.
const CHOICES: ReadonlyArray<{ value: ThemeChoice; label: string; hint: string }> = [
  { value: "system", label: "Match system", hint: "Light or dark, following your system setting" },
  { value: "light", label: "Light", hint: "Always light" },
  { value: "dark", label: "Dark", hint: "Always dark" },
];

export function AppearancePage() {
  const [choice, setChoice] = useState<ThemeChoice>(readTheme);
  return (
    <div className="page">
      <h1>Appearance</h1>
      <div className="choice-list" role="radiogroup" aria-label="Theme">
        {CHOICES.map((option) => (
          <label key={option.value} className={choice === option.value ? "choice selected" : "choice"}>
            <input
              type="radio"
              name="theme"
              value={option.value}
              checked={choice === option.value}
              onChange={() => {
                setChoice(option.value);
                applyTheme(option.value);
              }}
            />
            <span className="choice-text">
              <strong>{option.label}</strong>
              <span className="choice-hint">{option.hint}</span>
            </span>
          </label>
        ))}
      </div>
    </div>
  );
}
