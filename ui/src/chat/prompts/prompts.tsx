import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent, type RefObject } from "react";
import type { Question, QuestionAnswer } from "../engine";
import { shapeRatio } from "./shape";
import type { ApprovalCard, Review } from "./types";

// ---------------------------------------------------------------------------------------------
// Questions

interface QuestionState {
  chosen: string[];
  other: string;
}

const answered = (state: QuestionState): boolean => state.chosen.length > 0 || state.other.trim() !== "";

function toAnswer(state: QuestionState): QuestionAnswer {
  const other = state.other.trim();
  return other === "" ? { chosen: state.chosen } : { chosen: state.chosen, other };
}

/** "Answer … to send." for what is still unanswered, or empty when every question is answered. */
function unansweredStatus(states: QuestionState[]): string {
  const left = states.filter((state) => !answered(state)).length;
  if (left === 0) return "";
  if (left > 1) return `Answer ${left} more questions to send.`;
  return states.length === 1 ? "Answer the question to send." : "Answer the last question to send.";
}

export interface QuestionsFormProps {
  questions: Question[];
  /** The answers in the questions' order, or undefined when the user skips. */
  onAnswer: (answers: QuestionAnswer[] | undefined) => void;
}

/** The model's questions, each with its likely answers and a field for the user's own. */
export function QuestionsForm({ questions, onAnswer }: QuestionsFormProps) {
  const [states, setStates] = useState<QuestionState[]>(() => questions.map(() => ({ chosen: [], other: "" })));
  const firstOption = useRef<HTMLButtonElement>(null);
  useEffect(() => firstOption.current?.focus(), []);

  const oneClick = questions.length === 1 && !questions[0]!.multiSelect;
  const complete = states.every(answered);
  const typed = states.some((state) => state.other.trim() !== "");
  const update = (index: number, next: QuestionState) =>
    setStates(states.map((state, k) => (k === index ? next : state)));
  const send = () => {
    if (complete) onAnswer(states.map(toAnswer));
  };

  const choose = (index: number, question: Question, label: string) => {
    if (oneClick) {
      onAnswer([{ chosen: [label] }]);
      return;
    }
    const state = states[index]!;
    if (question.multiSelect) {
      const chosen = state.chosen.includes(label) ? state.chosen.filter((c) => c !== label) : [...state.chosen, label];
      update(index, { ...state, chosen });
    } else {
      update(index, { chosen: [label], other: "" });
    }
  };

  const type = (index: number, question: Question, other: string) => {
    const state = states[index]!;
    update(index, { chosen: question.multiSelect ? state.chosen : [], other });
  };

  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && !event.nativeEvent.isComposing) {
      event.preventDefault();
      send();
    }
  };

  return (
    <div role="group" aria-label="The AI has questions before it answers" className="ask questions">
      {questions.map((question, index) => (
        <QuestionField
          key={index}
          question={question}
          state={states[index]!}
          firstOption={index === 0 ? firstOption : undefined}
          onChoose={(label) => choose(index, question, label)}
          onType={(other) => type(index, question, other)}
          onKey={onKey}
        />
      ))}
      <div className="ask-buttons">
        {(!oneClick || typed) && (
          <button type="button" disabled={!complete} onClick={send}>
            Send
          </button>
        )}
        <button
          type="button"
          className="ghost"
          title="The AI goes ahead with its own assumptions"
          onClick={() => onAnswer(undefined)}
        >
          Skip
        </button>
        {!oneClick && (
          <span className="ask-status" role="status">
            {unansweredStatus(states)}
          </span>
        )}
      </div>
    </div>
  );
}

interface QuestionFieldProps {
  question: Question;
  state: QuestionState;
  /** Takes the first option's button, for the first question, so that the form opens on it. */
  firstOption: RefObject<HTMLButtonElement | null> | undefined;
  onChoose: (label: string) => void;
  onType: (other: string) => void;
  onKey: (event: KeyboardEvent<HTMLInputElement>) => void;
}

function QuestionField({ question, state, firstOption, onChoose, onType, onKey }: QuestionFieldProps) {
  const multi = question.multiSelect === true;
  return (
    <fieldset className="ask-question">
      <legend>
        {question.header && <span className="ask-header">{question.header}</span>}
        <span className="ask-text">
          {question.question}
          {multi && " Choose any."}
        </span>
      </legend>
      {question.options.length > 0 && (
        <div role={multi ? "group" : "radiogroup"} aria-label={question.question} className="ask-options">
          {question.options.map((option, k) => {
            const selected = state.chosen.includes(option.label);
            return (
              <button
                key={k}
                type="button"
                role={multi ? "checkbox" : "radio"}
                aria-checked={selected}
                className={selected ? "ask-option selected" : "ask-option"}
                ref={k === 0 ? firstOption : undefined}
                onClick={() => onChoose(option.label)}
              >
                <span className="ask-check" aria-hidden="true">
                  {selected ? "✓" : ""}
                </span>
                <span className="ask-label">{option.label}</span>
                {option.description && <span className="ask-description">{option.description}</span>}
              </button>
            );
          })}
        </div>
      )}
      <input
        type="text"
        value={state.other}
        placeholder={question.options.length > 0 ? "Or type your own answer" : "Type your answer"}
        aria-label={"Your own answer to: " + question.question}
        onChange={(event) => onType(event.target.value)}
        onKeyDown={onKey}
      />
    </fieldset>
  );
}

// ---------------------------------------------------------------------------------------------
// Approval

/** A small box with a picture shape's proportions; nothing for a value without a ratio. */
export function ShapeBox({ value }: { value: unknown }) {
  const ratio = shapeRatio(value);
  if (ratio === undefined) return null;
  const width = ratio >= 1 ? 16 : 16 * ratio;
  const height = ratio >= 1 ? 16 / ratio : 16;
  return <span className="shape-box" aria-hidden="true" style={{ display: "inline-block", width, height }} />;
}

export type Decision = true | "always" | false;

export interface ApprovalPromptProps {
  entry: ApprovalCard;
  onDecide: (decision: Decision, optionValues?: Record<string, string>) => void;
}

/** Asks before the assistant does something that needs permission. */
export function ApprovalPrompt({ entry, onDecide }: ApprovalPromptProps) {
  const options = entry.askOptions ?? [];
  const [values, setValues] = useState<Record<string, string>>(() =>
    Object.fromEntries(options.map((option) => [option.key, option.value])),
  );
  const allow = (decision: true | "always") => (options.length > 0 ? onDecide(decision, values) : onDecide(decision));

  return (
    <div role="group" aria-label="The AI asks before doing this" className="ask">
      <p>
        The AI wants to: <strong>{entry.ask}</strong>
      </p>
      {options.map((option) => (
        <div key={option.key} className="ask-choice">
          <span className="ask-choice-label">{option.label}</span>
          <div className="ask-choice-row">
            {option.choices.map((choice) => (
              <button
                key={choice.value}
                type="button"
                className="small-btn ghost"
                aria-pressed={values[option.key] === choice.value}
                onClick={() => setValues({ ...values, [option.key]: choice.value })}
              >
                <ShapeBox value={choice.value} />
                {choice.label}
              </button>
            ))}
          </div>
        </div>
      ))}
      <div className="ask-buttons">
        <button type="button" onClick={() => allow(true)}>
          {entry.askAllowLabel ?? "Allow"}
        </button>
        {entry.askAlways && (
          <button
            type="button"
            className="ghost"
            title="Stop asking for this kind of request (Settings → Permissions)"
            onClick={() => allow("always")}
          >
            {entry.askAlways}
          </button>
        )}
        <button type="button" className="ghost" onClick={() => onDecide(false)}>
          Deny
        </button>
      </div>
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Review

function initialValue(field: Review["fields"][number]): string {
  if (field.value !== "") return field.value;
  if (field.choices && field.choices.length > 0) return field.choices.includes("no") ? "no" : field.choices[0]!;
  return "";
}

export interface ReviewFormProps {
  review: Review;
  onDecide: (ok: boolean, values?: Record<string, string>) => void;
}

/** A proposed change, field by field, to edit and confirm or cancel. */
export function ReviewForm({ review, onDecide }: ReviewFormProps) {
  const [values, setValues] = useState<Record<string, string>>(() =>
    Object.fromEntries(review.fields.map((field) => [field.key, initialValue(field)])),
  );
  const set = (key: string, value: string) => setValues({ ...values, [key]: value });
  const submit = (event: FormEvent) => {
    event.preventDefault();
    onDecide(true, values);
  };

  return (
    <form aria-label="Review this change before it happens" className="ask review" onSubmit={submit}>
      <p>The AI wants to make this change. Check it, edit it if needed, then confirm.</p>
      <p>
        <strong>{review.title}</strong>
      </p>
      {review.fields.map((field) => {
        const value = values[field.key] ?? "";
        const id = `review-${field.key}`;
        let control;
        if (field.readOnly) {
          control = (
            <span id={id} className="review-fixed">
              {value}
            </span>
          );
        } else if (field.choices) {
          control = (
            <select id={id} value={value} onChange={(event) => set(field.key, event.target.value)}>
              {field.choices.map((choice) => (
                <option key={choice} value={choice}>
                  {choice}
                </option>
              ))}
            </select>
          );
        } else if (field.multiline) {
          const rows = Math.min(12, Math.max(4, value.split("\n").length + 1));
          control = (
            <textarea id={id} rows={rows} value={value} onChange={(event) => set(field.key, event.target.value)} />
          );
        } else {
          control = (
            <input id={id} type="text" value={value} onChange={(event) => set(field.key, event.target.value)} />
          );
        }
        return (
          <div key={field.key} className="review-field">
            <label htmlFor={id}>{field.label}</label>
            {control}
          </div>
        );
      })}
      <div className="ask-buttons">
        <button type="submit">{review.confirm}</button>
        <button type="button" className="ghost" onClick={() => onDecide(false)}>
          Cancel
        </button>
      </div>
    </form>
  );
}
