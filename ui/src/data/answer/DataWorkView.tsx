// "How this was calculated": the steps behind an answer's figures, folded away until asked for.

import { workHeading, workSteps } from "../answerItems";
import "./answer.css";

export function DataWorkView({ work }: { work: unknown }) {
  const steps = workSteps(work);
  if (steps.length === 0) return null;
  return (
    <details className="data-work">
      <summary>How this was calculated</summary>
      <ol>
        {steps.map((step, index) => (
          <li key={index}>
            <div>{workHeading(step)}</div>
            {step.method && <div className="data-work-detail">{`Method: ${step.method}`}</div>}
            {step.accuracy && <div className="data-work-detail">{step.accuracy}</div>}
            {step.sql && (
              <pre className="data-work-sql">
                <code>{step.sql}</code>
              </pre>
            )}
          </li>
        ))}
      </ol>
    </details>
  );
}
