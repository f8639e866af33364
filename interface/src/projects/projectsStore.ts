// Projects: named, long-lived workspace folders that group conversations.
// At most one project owns a folder (exact text comparison). Only the
// projects are saved (under "tarnix-projects"); which projects the sidebar
// shows unfolded is kept in memory, so every start begins with all folded.

import { create } from "zustand";
import { persist, type PersistStorage, type StorageValue } from "zustand/middleware";
import { shortId } from "../base/utils";
import { isRecord, readStoredRecord, removeStoredRecord, writeStoredRecord } from "../storage/storedRecords";

export const PROJECTS_STORAGE_KEY = "tarnix-projects";
export const PROJECTS_VERSION = 1;

/** The icons a project may carry; a project without one shows the first. */
export const PROJECT_ICONS = [
  "📁", "🚀", "🎯", "💡", "🔧", "📊", "🎨", "📝", "🌐", "⚡", "🏗️", "📦", "🧪", "🤖", "🔬", "📚",
] as const;
export const DEFAULT_PROJECT_ICON = PROJECT_ICONS[0];

export interface Project {
  id: string;
  name: string;
  workspacePath: string;
  description?: string;
  icon?: string;
  modelOverride?: string;
  /** Never an empty list: absent instead. */
  defaultSkills?: string[];
  /** Never an empty list: absent instead. */
  defaultMCPServers?: string[];
  pinned: boolean;
  archived: boolean;
  createdAt: number;
  updatedAt: number;
  lastActiveAt: number;
}

export interface NewProjectFields {
  name: string;
  workspacePath: string;
  description?: string;
  icon?: string;
  modelOverride?: string;
  defaultSkills?: string[];
  defaultMCPServers?: string[];
}

export type ProjectChanges = Partial<Omit<Project, "id" | "createdAt" | "updatedAt">>;

export interface ProjectsState {
  projects: Record<string, Project>;
  /** The projects unfolded in the sidebar (memory only). */
  expandedProjectIds: string[];
}

export interface ProjectsStore extends ProjectsState {
  /** The id of the project owning the folder, unchanged; else a new, unfolded project's id. */
  createProject(fields: NewProjectFields): string;
  updateProject(id: string, changes: ProjectChanges): void;
  /** Removes the project; its conversations keep their projectId unless the caller detaches them. */
  deleteProject(id: string): void;
  archiveProject(id: string): void;
  restoreProject(id: string): void;
  togglePin(id: string): void;
  /** Marks the project as just used (a new task started in it). */
  touchProject(id: string): void;
  toggleExpanded(id: string): void;
  getProjectByWorkspace(path: string): Project | undefined;
  /** Not archived; pinned first, then the most recently active first. */
  getActiveProjects(): Project[];
  /** Archived; the most recently changed first. */
  getArchivedProjects(): Project[];
}

type Stored = Pick<ProjectsState, "projects">;

const storage: PersistStorage<Stored> = {
  getItem(name) {
    const record = readStoredRecord(name, {
      unreadable: (error) => console.warn("[projects] could not read the projects:", error),
      notJson: () => console.warn("[projects] the saved projects are not valid JSON; starting without them"),
      noState: () => console.warn("[projects] the saved projects have no state; starting without them"),
    });
    return record as StorageValue<Stored> | null;
  },
  setItem(name, value) {
    writeStoredRecord(name, value, (error) => console.warn("[projects] could not save the projects:", error));
  },
  removeItem: removeStoredRecord,
};

const isText = (v: unknown): v is string => typeof v === "string";
const isTime = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function textList(value: unknown): string[] | undefined {
  if (!Array.isArray(value)) return undefined;
  const list = [...new Set(value.filter((v): v is string => isText(v) && v !== ""))];
  return list.length > 0 ? list : undefined;
}

/** A saved project as it can be used, or null when it lacks what a project must have. */
function projectFromRecord(key: string, value: unknown): Project | null {
  if (!isRecord(value)) return null;
  const { name, workspacePath } = value;
  if (!isText(name) || !isText(workspacePath) || workspacePath === "") return null;
  const id = isText(value.id) && value.id !== "" ? value.id : key;
  if (id !== key) return null;
  const createdAt = isTime(value.createdAt) ? value.createdAt : 0;
  const updatedAt = isTime(value.updatedAt) ? value.updatedAt : createdAt;
  const project: Project = {
    id,
    name,
    workspacePath,
    pinned: value.pinned === true,
    archived: value.archived === true,
    createdAt,
    updatedAt,
    lastActiveAt: isTime(value.lastActiveAt) ? value.lastActiveAt : updatedAt,
  };
  if (isText(value.description) && value.description !== "") project.description = value.description;
  if (isText(value.icon) && value.icon !== "") project.icon = value.icon;
  if (isText(value.modelOverride) && value.modelOverride !== "") project.modelOverride = value.modelOverride;
  const skills = textList(value.defaultSkills);
  if (skills) project.defaultSkills = skills;
  const servers = textList(value.defaultMCPServers);
  if (servers) project.defaultMCPServers = servers;
  return project;
}

function restoreProjects(persisted: unknown): Record<string, Project> {
  if (!isRecord(persisted) || !isRecord(persisted.projects)) return {};
  const projects: Record<string, Project> = {};
  const owners = new Set<string>();
  let dropped = 0;
  for (const [key, value] of Object.entries(persisted.projects)) {
    const project = projectFromRecord(key, value);
    // A folder belongs to one project: a later duplicate is dropped.
    if (!project || owners.has(project.workspacePath)) {
      dropped++;
      continue;
    }
    owners.add(project.workspacePath);
    projects[key] = project;
  }
  if (dropped > 0) console.warn(`[projects] ${dropped} saved project(s) were damaged and left out`);
  return projects;
}

/** Optional fields: an empty text or list means absent. */
function applyChanges(project: Project, changes: ProjectChanges): Project {
  const next: Project = { ...project };
  for (const [key, value] of Object.entries(changes) as [keyof ProjectChanges, unknown][]) {
    switch (key) {
      case "name":
      case "workspacePath":
        if (isText(value) && value !== "") next[key] = value;
        break;
      case "description":
      case "icon":
      case "modelOverride":
        if (isText(value) && value !== "") next[key] = value;
        else delete next[key];
        break;
      case "defaultSkills":
      case "defaultMCPServers": {
        const list = textList(value);
        if (list) next[key] = list;
        else delete next[key];
        break;
      }
      case "pinned":
      case "archived":
        if (typeof value === "boolean") next[key] = value;
        break;
      case "lastActiveAt":
        if (isTime(value)) next.lastActiveAt = value;
        break;
    }
  }
  return next;
}

const newestFirst = (key: "lastActiveAt" | "updatedAt") => (a: Project, b: Project) => b[key] - a[key];

export const useProjectsStore = create<ProjectsStore>()(
  persist(
    (set, get) => {
      const change = (id: string, edit: (p: Project) => Project) => {
        const project = get().projects[id];
        if (!project) return;
        set((s) => ({ projects: { ...s.projects, [id]: edit(project) } }));
      };

      return {
        projects: {},
        expandedProjectIds: [],

        createProject(fields) {
          const owner = get().getProjectByWorkspace(fields.workspacePath);
          if (owner) return owner.id;
          let id = shortId();
          while (get().projects[id]) id = shortId();
          const now = Date.now();
          const base: Project = {
            id,
            name: fields.name,
            workspacePath: fields.workspacePath,
            pinned: false,
            archived: false,
            createdAt: now,
            updatedAt: now,
            lastActiveAt: now,
          };
          const { name: _n, workspacePath: _w, ...optional } = fields;
          const project = applyChanges(base, optional);
          set((s) => ({
            projects: { ...s.projects, [id]: project },
            expandedProjectIds: [...s.expandedProjectIds.filter((e) => e !== id), id],
          }));
          return id;
        },

        updateProject(id, changes) {
          change(id, (p) => ({ ...applyChanges(p, changes), updatedAt: Date.now() }));
        },

        deleteProject(id) {
          if (!get().projects[id]) return;
          set((s) => {
            const { [id]: _gone, ...projects } = s.projects;
            return { projects, expandedProjectIds: s.expandedProjectIds.filter((e) => e !== id) };
          });
        },

        archiveProject(id) {
          change(id, (p) => ({ ...p, archived: true, updatedAt: Date.now() }));
        },

        restoreProject(id) {
          change(id, (p) => ({ ...p, archived: false, updatedAt: Date.now() }));
        },

        togglePin(id) {
          change(id, (p) => ({ ...p, pinned: !p.pinned, updatedAt: Date.now() }));
        },

        touchProject(id) {
          change(id, (p) => ({ ...p, lastActiveAt: Date.now() }));
        },

        toggleExpanded(id) {
          if (!get().projects[id]) return;
          set((s) => ({
            expandedProjectIds: s.expandedProjectIds.includes(id)
              ? s.expandedProjectIds.filter((e) => e !== id)
              : [...s.expandedProjectIds, id],
          }));
        },

        getProjectByWorkspace(path) {
          return Object.values(get().projects).find((p) => p.workspacePath === path);
        },

        getActiveProjects() {
          return Object.values(get().projects)
            .filter((p) => !p.archived)
            .sort((a, b) => Number(b.pinned) - Number(a.pinned) || newestFirst("lastActiveAt")(a, b));
        },

        getArchivedProjects() {
          return Object.values(get().projects)
            .filter((p) => p.archived)
            .sort(newestFirst("updatedAt"));
        },
      };
    },
    {
      name: PROJECTS_STORAGE_KEY,
      version: PROJECTS_VERSION,
      storage,
      partialize: (s) => ({ projects: s.projects }),
      merge: (persisted, current) => ({ ...current, projects: restoreProjects(persisted), expandedProjectIds: [] }),
    },
  ),
);
