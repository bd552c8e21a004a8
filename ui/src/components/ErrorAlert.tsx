// A settings page's failure sentence, read out by screen readers as it appears; nothing while
// there is none.
export function ErrorAlert({ text }: { text: string | undefined }) {
  if (text === undefined) return null;
  return (
    <p className="error-text" role="alert">
      {text}
    </p>
  );
}
