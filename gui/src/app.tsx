// The application frame: who is logged in, the navigation bar and the view
// for the route in the URL.
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ApiError, api, setUnauthorizedHandler } from "./api";
import { Loading } from "./components/common";
import { href, parseHash, replaceRoute, tagsOfHash, useHash } from "./router";
import { AppContext, setLoginNotice, type AppState } from "./state";
import type { SystemInfo, User } from "./types";
import { AboutView } from "./views/about";
import { ForgotView, LoginView, TokenView } from "./views/auth";
import { DashboardView } from "./views/dashboard";
import { DeviceListView, DeviceView } from "./views/devices";
import { FolderView } from "./views/folder";
import { TemplateListView, TemplateView } from "./views/templates";
import { SelfView, UserListView, UserView } from "./views/users";

const PUBLIC = new Set(["login", "forgot", "token"]);

export function App() {
  const hash = useHash();
  const route = parseHash(hash);
  const [system, setSystem] = useState<SystemInfo | null>(null);
  // undefined: not known yet; null: nobody is logged in.
  const [user, setUser] = useState<User | null | undefined>(undefined);
  // The view to return to after logging in again.
  const returnTo = useRef<string | null>(null);

  useEffect(() => {
    api.system().then(setSystem, () => {});
  }, []);

  const toLogin = useCallback((why: string | null) => {
    const r = parseHash(location.hash);
    if (!PUBLIC.has(r.name) && r.name !== "") returnTo.current = location.hash;
    setUser(null);
    setLoginNotice(why);
    replaceRoute(href("login"));
  }, []);

  useEffect(() => {
    setUnauthorizedHandler(() => toLogin("Authentication refused: please log in again."));
  }, [toLogin]);

  // Who is logged in, from the session cookie (if any).
  useEffect(() => {
    if (PUBLIC.has(route.name)) {
      setUser(null);
      return;
    }
    api.whoAmI().then(
      (u) => setUser(u),
      (e) => {
        if (e instanceof ApiError && e.status === 401) {
          toLogin(null);
          return;
        }
        // A user the database does not hold (a directory user who never saved
        // a profile) is still logged in; the server decides what they may do.
        setUser({ userID: "", permissions: { editDevices: true, editTemplates: true, editUsers: true } });
      },
    );
  }, []);

  const state: AppState = useMemo(
    () => ({
      system,
      user: user ?? null,
      loggedIn: async (fallbackUserID?: string) => {
        let u: User;
        try {
          u = await api.currentUser();
        } catch (e) {
          if (e instanceof ApiError && e.status === 401) throw e;
          u = { userID: fallbackUserID ?? "", permissions: { editDevices: true, editTemplates: true, editUsers: true } };
        }
        setUser(u);
        const next = returnTo.current;
        returnTo.current = null;
        replaceRoute(next && parseHash(next).name !== "login" ? next : href("dashboard"));
      },
      loggedOut: () => {
        returnTo.current = null;
        setUser(null);
        setLoginNotice("You have logged out.");
        replaceRoute(href("login"));
      },
      refreshUser: async () => {
        try {
          setUser(await api.currentUser());
        } catch {
          // Keep what is shown.
        }
      },
    }),
    [system, user],
  );

  // An empty route opens the dashboard (or the log-in form).
  useEffect(() => {
    if (route.name === "") replaceRoute(href(user === null ? "login" : "dashboard"));
  }, [route.name, user]);
  // A logged-in user who opens the log-in form by hand keeps the session; a
  // logged-out user on a private view goes to the log-in form.
  useEffect(() => {
    if (user === null && !PUBLIC.has(route.name) && route.name !== "") toLogin(null);
  }, [user, route.name]);

  let body: preact.ComponentChildren;
  if (PUBLIC.has(route.name)) {
    body = route.name === "login" ? <LoginView /> : route.name === "forgot" ? <ForgotView /> : <TokenView token={route.param ?? ""} />;
    return <AppContext.Provider value={state}>{body}</AppContext.Provider>;
  }
  if (user === undefined || user === null) {
    return (
      <AppContext.Provider value={state}>
        <div class="container py-5">
          <Loading active />
        </div>
      </AppContext.Provider>
    );
  }
  body = view(route.name, route.param, hash);
  return (
    <AppContext.Provider value={state}>
      <a class="visually-hidden-focusable tv-skip" href="#main" onClick={(e) => { e.preventDefault(); document.getElementById("main")?.focus(); }}>
        Skip to content
      </a>
      <NavBar route={route.name} user={user} />
      <main id="main" tabIndex={-1} class="container-xxl py-3 py-md-4">
        {body}
      </main>
    </AppContext.Provider>
  );
}

function view(name: string, param: string | undefined, hash: string): preact.ComponentChildren {
  switch (name) {
    case "dashboard":
      return <DashboardView />;
    case "devices":
      return <DeviceListView tags={tagsOfHash(hash)} />;
    case "device":
      return <DeviceView key={param ?? ""} id={param} />;
    case "folder":
      return <FolderView key={param} id={param ?? ""} />;
    case "templates":
      return <TemplateListView tags={tagsOfHash(hash)} />;
    case "template":
      return <TemplateView key={param ?? ""} id={param} />;
    case "users":
      return <UserListView />;
    case "new-user":
      return <UserView key="" />;
    case "user":
      return <UserView key={param} id={param} />;
    case "self":
      return <SelfView />;
    case "about":
      return <AboutView />;
    default:
      return (
        <div class="text-center py-5">
          <h1 class="h3">Not found</h1>
          <p class="text-body-secondary">There is no view called “{name}”.</p>
          <a href={href("dashboard")}>Go to the dashboard</a>
        </div>
      );
  }
}

const NAV: { route: string; also: string[]; icon: string; label: string; needs?: "editUsers" }[] = [
  { route: "dashboard", also: ["folder"], icon: "speedometer2", label: " Dashboard" },
  { route: "devices", also: ["device"], icon: "hdd-network", label: " Devices" },
  { route: "templates", also: ["template"], icon: "file-earmark-code", label: " Templates" },
  { route: "users", also: ["user", "new-user"], icon: "people", label: " Users", needs: "editUsers" },
  { route: "about", also: [], icon: "info-circle", label: " About" },
];

function NavBar({ route, user }: { route: string; user: User }) {
  const [open, setOpen] = useState(false);
  useEffect(() => setOpen(false), [route]);
  return (
    <nav class="navbar navbar-expand-md navbar-dark tv-navbar sticky-top" aria-label="Main">
      <div class="container-xxl">
        <a class="navbar-brand d-flex align-items-center gap-2" href={href("dashboard")}>
          <img src="./logo.svg" alt="" width="28" height="28" />
          <span class="fw-semibold">Tavro</span>
        </a>
        <button
          class="navbar-toggler"
          type="button"
          aria-controls="tv-nav"
          aria-expanded={open}
          aria-label="Toggle navigation"
          onClick={() => setOpen(!open)}
        >
          <span class="navbar-toggler-icon" />
        </button>
        <div class={`collapse navbar-collapse ${open ? "show" : ""}`} id="tv-nav">
          <ul class="navbar-nav me-auto">
            {NAV.filter((n) => !n.needs || user.permissions[n.needs]).map((n) => {
              const active = route === n.route || n.also.includes(route);
              return (
                <li class="nav-item" key={n.route}>
                  <a class={`nav-link ${active ? "active" : ""}`} aria-current={active ? "page" : undefined} href={href(n.route)}>
                    <i class={`bi bi-${n.icon}`} aria-hidden="true" />
                    {n.label}
                  </a>
                </li>
              );
            })}
          </ul>
          <ul class="navbar-nav">
            <li class="nav-item">
              <a class={`nav-link ${route === "self" ? "active" : ""}`} href={href("self")} id="nav-self">
                <i class="bi bi-person-circle me-1" aria-hidden="true" />
                {user.name || user.userID || "Profile"}
              </a>
            </li>
          </ul>
        </div>
      </div>
    </nav>
  );
}
