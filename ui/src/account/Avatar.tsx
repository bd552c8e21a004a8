import { initials } from "./accountState";

/** A round badge with the initials of `name`. */
export function Avatar({ name, size = 28, dot = false }: { name: string; size?: number; dot?: boolean }) {
  return (
    <span className="account-avatar" aria-hidden="true" style={{ width: size, height: size, fontSize: size * 0.4 }}>
      {initials(name)}
      {dot && <span className="account-dot" />}
    </span>
  );
}
