// The product mark on its 512 × 512 grid: a dark rounded square with a white hexagonal ring
// (corners at the top and bottom) around an upright glyph.

export function ProductMark({ size = 24, title }: { size?: number; title?: string }) {
  return (
    <svg
      className="product-mark"
      width={size}
      height={size}
      viewBox="0 0 512 512"
      role={title ? "img" : undefined}
      aria-label={title}
      aria-hidden={title ? undefined : true}
    >
      <rect width="512" height="512" rx="90" fill="#1A1E20" />
      <path
        fill="#FFFFFF"
        fillRule="evenodd"
        d="M256 54 L430 155 L430 358 L256 459 L82 358 L82 155 Z M256 112 L132 184 L132 329 L256 401 L380 329 L380 184 Z"
      />
      <path fill="#FFFFFF" d="M236 172 H276 V340 H236 Z M196 172 H316 V206 H196 Z" />
    </svg>
  );
}
