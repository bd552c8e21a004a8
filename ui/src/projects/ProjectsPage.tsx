// The Projects page: the way to open a folder or create a new one, and a card per project.

import { useState, type FormEvent } from "react";
import { ErrorAlert } from "../components/ErrorAlert";
import { useBusyAction } from "../components/useBusyAction";
import { useService } from "../lib/useService";
import { chatCount, type ProjectChats } from "./chats";
import type { ProjectList } from "./store";
import "./projects.css";

const NAME_LENGTH = 100;

export interface ProjectsPageProps {
  projects: ProjectList;
  chats: ProjectChats;
  /** Shows the project's page. */
  onOpen: (id: string) => void;
}

export function ProjectsPage({ projects, chats, onOpen }: ProjectsPageProps) {
  useService(projects, chats);
  const [naming, setNaming] = useState<string | null>(null);
  const [, run] = useBusyAction();
  // Opening or creating a folder fails here, on this page; the list's own failure is the list's.
  const [error, setError] = useState<string | undefined>(undefined);
  const busy = projects.busy;

  const open = (name?: string) =>
    run(async () => {
      setError(undefined);
      const opened = await projects.open(name);
      setError(opened.error);
      if (!opened.project) return;
      setNaming(null);
      onOpen(opened.project.id);
    });

  const create = (event: FormEvent) => {
    event.preventDefault();
    if (naming === null || naming.trim() === "" || busy) return;
    open(naming.trim());
  };

  return (
    <div className="page projects-page">
      <h1>Projects</h1>
      <p className="lead">
        A project is a folder on this computer. In its chats the AI can look through the files and answer about them:
        what the code does, where something is, what to change. It sees only that folder.
      </p>
      <div className="row">
        <button type="button" disabled={busy} onClick={() => open()}>
          Open folder…
        </button>
        <button type="button" className="ghost" disabled={busy} onClick={() => setNaming(naming ?? "")}>
          New project…
        </button>
      </div>
      {naming !== null && <NewProjectForm naming={naming} busy={busy} onNaming={setNaming} onCreate={create} />}
      <ErrorAlert text={error ?? projects.error} />
      {projects.projects.length === 0 ? (
        <p className="muted">No projects yet. Open a folder you work in, or create a new one.</p>
      ) : (
        <ProjectCards projects={projects} chats={chats} onOpen={onOpen} />
      )}
    </div>
  );
}

interface NewProjectFormProps {
  /** The folder name typed so far. */
  naming: string;
  busy: boolean;
  /** Changes the name; null closes the form. */
  onNaming: (naming: string | null) => void;
  onCreate: (event: FormEvent) => void;
}

function NewProjectForm({ naming, busy, onNaming, onCreate }: NewProjectFormProps) {
  return (
    <form className="card project-new" onSubmit={onCreate}>
      <label className="field">
        <span>Folder name</span>
        <input
          value={naming}
          maxLength={NAME_LENGTH}
          placeholder="my-app"
          autoFocus
          onChange={(event) => onNaming(event.target.value)}
        />
      </label>
      <p className="detail">Next, choose where to create it.</p>
      <div className="row">
        <button type="submit" disabled={naming.trim() === "" || busy}>
          Choose location…
        </button>
        <button type="button" className="ghost" onClick={() => onNaming(null)}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function ProjectCards({ projects, chats, onOpen }: ProjectsPageProps) {
  return (
    <section aria-labelledby="your-projects">
      <h2 id="your-projects">Your projects · {projects.projects.length}</h2>
      <ul className="project-cards">
        {projects.projects.map((project) => {
          const count = chatCount(chats, project.id);
          return (
            <li key={project.id}>
              <button type="button" className="card project-card" onClick={() => onOpen(project.id)}>
                <strong className="project-card-name">{project.name}</strong>
                <span className="muted">{count === 1 ? "1 chat" : `${count} chats`}</span>
                <span className="project-path">{project.path}</span>
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
