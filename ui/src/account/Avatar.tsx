import { initials } from "./accountState";

/** A round badge with the initials of `name`. */
export function Avatar({ name, size = 28 }: { name: string; size?: number }) {
  return (
    <span className="account-avatar" aria-hidden="true" style={{ width: size, height: size, fontSize: size * 0.4 }}>
      {initials(name)}
    </span>
  );
}
