// What the whole application shares: the system record and the current user.
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { SystemInfo, User } from "./types";

export interface AppState {
  system: SystemInfo | null;
  user: User | null;
  /** Loads the current user after a log-in and opens the next view. */
  loggedIn: (fallbackUserID?: string) => Promise<void>;
  /** Clears the user after a log-out. */
  loggedOut: () => void;
  /** Reloads the current user (after editing one's own profile). */
  refreshUser: () => Promise<void>;
}

export const AppContext = createContext<AppState>({
  system: null,
  user: null,
  loggedIn: async () => {},
  loggedOut: () => {},
  refreshUser: async () => {},
});

export const useApp = () => useContext(AppContext);

/** A message the log-in view shows once (why the user landed there). */
let loginNotice: string | null = null;
export function setLoginNotice(s: string | null) {
  loginNotice = s;
}
export function takeLoginNotice(): string | null {
  const s = loginNotice;
  loginNotice = null;
  return s;
}

/** A message the dashboard shows once (after a log-in by reset token). */
let dashboardNotice: string | null = null;
export function setDashboardNotice(s: string | null) {
  dashboardNotice = s;
}
export function takeDashboardNotice(): string | null {
  const s = dashboardNotice;
  dashboardNotice = null;
  return s;
}
