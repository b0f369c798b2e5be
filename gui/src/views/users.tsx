// Users (for those who may edit them), one user, and one's own profile.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, errorText, type UserBody } from "../api";
import {
  ErrorAlert,
  Field,
  Icon,
  Loading,
  SuccessAlert,
  focusFirstInvalid,
  useAutofocus,
  useTitle,
} from "../components/common";
import { formatTime, permissionsSummary } from "../format";
import { href, navigate } from "../router";
import { useApp } from "../state";
import type { Permissions, User } from "../types";

function NotAllowed() {
  return (
    <div class="alert alert-warning d-flex gap-2 tv-refused" role="alert">
      <i class="bi bi-shield-lock" aria-hidden="true" />
      <div>Your account may not manage users. Ask a user with the permission to edit users.</div>
    </div>
  );
}

export function UserListView() {
  useTitle("Users");
  const { user } = useApp();
  const allowed = !!user?.permissions.editUsers;
  const [users, setUsers] = useState<User[] | null>(null);
  const [loading, setLoading] = useState(allowed);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!allowed) return;
    api
      .users()
      .then(setUsers, (e) => setError(errorText(e)))
      .finally(() => setLoading(false));
  }, [allowed]);

  return (
    <div>
      <div class="d-flex flex-wrap align-items-center gap-2 mb-3">
        <h1 class="h3 mb-0 me-auto">Users</h1>
        {allowed && (
          <a class="btn btn-primary btn-sm" href={href("new-user")}>
            <Icon name="person-plus" label=" Add User" />
          </a>
        )}
      </div>
      {!allowed && <NotAllowed />}
      <ErrorAlert error={error} />
      <Loading active={loading} />
      {users && (
        <div class="card shadow-sm">
          <div class="table-responsive">
            <table class="table table-hover align-middle mb-0" id="user-list">
              <thead>
                <tr>
                  <th>User ID</th>
                  <th>Name</th>
                  <th class="d-none d-md-table-cell">E-mail</th>
                  <th>Permissions</th>
                </tr>
              </thead>
              <tbody>
                {users.map((u) => (
                  <tr key={u.userID}>
                    <th scope="row" class="fw-normal">
                      <a href={href("user", u.userID)}>{u.userID}</a>
                    </th>
                    <td>{u.name}</td>
                    <td class="d-none d-md-table-cell">{u.email}</td>
                    <td>{permissionsSummary(u.permissions)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </div>
      )}
    </div>
  );
}

interface UserForm {
  userID: string;
  name: string;
  email: string;
  password: string;
  password2: string;
  permissions: Permissions;
}

type Checks = Partial<Record<"userID" | "name" | "email" | "password" | "password2", string>>;

const noPermissions: Permissions = { editDevices: false, editTemplates: false, editUsers: false };

function checkUser(f: UserForm, withID: boolean): Checks {
  const c: Checks = {};
  if (withID && !f.userID.trim()) c.userID = "User ID is required";
  if (!f.name.trim()) c.name = "Name is required";
  if (!f.email.trim()) c.email = "E-mail is required";
  if (f.password && f.password.length < 10) c.password = "Password must be at least 10 characters";
  if (f.password !== f.password2) c.password2 = "Passwords must match";
  return c;
}

interface FormProps {
  form: UserForm;
  set: <K extends keyof UserForm>(k: K, v: UserForm[K]) => void;
  checks: Checks;
  idEditable: boolean;
  showID: boolean;
  withPermissions: boolean;
  busy: boolean;
  passwordNote: string;
}

function UserFields({ form, set, checks, idEditable, showID, withPermissions, passwordNote }: FormProps) {
  const first = useAutofocus<HTMLInputElement>();
  const inv = (k: keyof Checks) => (checks[k] ? "is-invalid" : "");
  const perm = (k: keyof Permissions, label: string, help: string) => (
    <div class="form-check">
      <input
        id={`perm-${k}`}
        class="form-check-input"
        type="checkbox"
        checked={form.permissions[k]}
        onChange={(e) => set("permissions", { ...form.permissions, [k]: (e.target as HTMLInputElement).checked })}
      />
      <label class="form-check-label" for={`perm-${k}`}>
        {label}
      </label>
      <div class="form-text mt-0">{help}</div>
    </div>
  );
  return (
    <>
      {showID && (
        <Field id="user-id" label="User ID" error={checks.userID}>
          <input
            ref={idEditable ? first : undefined}
            id="user-id"
            class={`form-control ${inv("userID")}`}
            value={form.userID}
            readOnly={!idEditable}
            autocomplete="off"
            autocapitalize="none"
            spellcheck={false}
            onInput={(e) => set("userID", (e.target as HTMLInputElement).value)}
          />
        </Field>
      )}
      <Field id="user-name" label="Name" error={checks.name}>
        <input
          ref={idEditable ? undefined : first}
          id="user-name"
          class={`form-control ${inv("name")}`}
          value={form.name}
          autocomplete="name"
          onInput={(e) => set("name", (e.target as HTMLInputElement).value)}
        />
      </Field>
      <Field id="user-email" label="E-mail" error={checks.email}>
        <input
          id="user-email"
          type="email"
          class={`form-control ${inv("email")}`}
          value={form.email}
          autocomplete="email"
          onInput={(e) => set("email", (e.target as HTMLInputElement).value)}
        />
      </Field>
      <div class="row g-2">
        <div class="col-sm-6">
          <Field id="user-password" label="New Password" error={checks.password} help={passwordNote}>
            <input
              id="user-password"
              type="password"
              class={`form-control ${inv("password")}`}
              value={form.password}
              autocomplete="new-password"
              onInput={(e) => set("password", (e.target as HTMLInputElement).value)}
            />
          </Field>
        </div>
        <div class="col-sm-6">
          <Field id="user-password2" label="New Password (again)" error={checks.password2}>
            <input
              id="user-password2"
              type="password"
              class={`form-control ${inv("password2")}`}
              value={form.password2}
              autocomplete="new-password"
              onInput={(e) => set("password2", (e.target as HTMLInputElement).value)}
            />
          </Field>
        </div>
      </div>
      {withPermissions && (
        <fieldset class="mb-3">
          <legend class="form-label fs-6 mb-1">Permissions</legend>
          {perm("editDevices", "Edit devices", "Add, change and delete devices, their tags and folder labels.")}
          {perm("editTemplates", "Edit templates", "Add, change and delete configuration templates and their tags.")}
          {perm("editUsers", "Edit users", "Manage user accounts and their permissions.")}
          <div class="form-text">Without any of these the user can look at everything but change nothing.</div>
        </fieldset>
      )}
    </>
  );
}

function useUserForm(initial: UserForm) {
  const [form, setForm] = useState<UserForm>(initial);
  const [checks, setChecks] = useState<Checks>({});
  const [saved, setSaved] = useState<string | null>(null);
  const set = <K extends keyof UserForm>(k: K, v: UserForm[K]) => {
    setForm((f) => ({ ...f, [k]: v }));
    if (k in checks) setChecks((c) => ({ ...c, [k]: undefined, ...(k === "password" ? { password2: undefined } : {}) }));
    setSaved(null);
  };
  return { form, setForm, checks, setChecks, saved, setSaved, set };
}

// Shown once by the user view that a new user's saving opens.
let savedFlash: string | null = null;

const emptyUser: UserForm = { userID: "", name: "", email: "", password: "", password2: "", permissions: noPermissions };

export function UserView({ id }: { id?: string }) {
  const isNew = id === undefined;
  const { user: me, refreshUser } = useApp();
  const allowed = !!me?.permissions.editUsers;
  const { form, setForm, checks, setChecks, saved, setSaved, set } = useUserForm(emptyUser);
  useEffect(() => {
    if (savedFlash) setSaved(savedFlash);
    savedFlash = null;
  }, []);
  const [loaded, setLoaded] = useState<User | null>(null);
  const [loading, setLoading] = useState(!isNew && allowed);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const formRef = useRef<HTMLFormElement>(null);
  useTitle(isNew ? "New User" : `User "${id}"`);

  useEffect(() => {
    if (!allowed) return;
    if (isNew) {
      setForm(emptyUser);
      setLoaded(null);
      return;
    }
    setLoading(true);
    api
      .user(id!)
      .then(
        (u) => {
          setLoaded(u);
          setForm({ userID: u.userID, name: u.name ?? "", email: u.email ?? "", password: "", password2: "", permissions: { ...noPermissions, ...u.permissions } });
        },
        (e) => setError(errorText(e)),
      )
      .finally(() => setLoading(false));
  }, [id, allowed]);

  const save = async (e: Event) => {
    e.preventDefault();
    const c = checkUser(form, isNew);
    setChecks(c);
    if (Object.values(c).some(Boolean)) {
      focusFirstInvalid(formRef.current);
      return;
    }
    const userID = (isNew ? form.userID : loaded!.userID).trim().toLowerCase();
    const body: UserBody = { userID, name: form.name.trim(), email: form.email.trim(), permissions: form.permissions };
    if (form.password) body.password = form.password;
    setBusy(true);
    setError(null);
    try {
      await api.putUser(userID, body);
      if (me && userID === me.userID) await refreshUser();
      if (isNew) {
        savedFlash = "Changed were saved!";
        navigate("user", userID);
      }
      else {
        setForm({ ...form, password: "", password2: "" });
        setSaved("Changed were saved!");
      }
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    if (!loaded) return;
    const self = me?.userID === loaded.userID;
    if (!confirm(self ? "Delete your own account? You will not be able to log in again." : `Delete the user "${loaded.userID}"?`)) return;
    setBusy(true);
    try {
      await api.deleteUser(loaded.userID);
      navigate("users");
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };

  const title = isNew ? "New User" : `User "${id}"`;
  return (
    <div class="tv-user-view">
      <nav aria-label="breadcrumb">
        <ol class="breadcrumb small mb-2">
          <li class="breadcrumb-item">
            <a href={href("users")}>Users</a>
          </li>
          <li class="breadcrumb-item active" aria-current="page">
            {isNew ? "New User" : id}
          </li>
        </ol>
      </nav>
      <h1 class="h3 mb-3 text-break">{title}</h1>
      {!allowed && <NotAllowed />}
      <ErrorAlert error={error} onClose={() => setError(null)} />
      <Loading active={loading} />
      {allowed && !loading && (isNew || loaded) && (
        <div class="row">
          <div class="col-12 col-lg-8 col-xl-6">
            <div class="card shadow-sm">
              <div class="card-body">
                <SuccessAlert text={saved} onClose={() => setSaved(null)} />
                <form ref={formRef} onSubmit={save} noValidate>
                  <fieldset disabled={busy}>
                    <UserFields
                      form={form}
                      set={set}
                      checks={checks}
                      idEditable={isNew}
                      showID
                      withPermissions
                      busy={busy}
                      passwordNote={isNew ? "At least 10 characters. Leave empty to let the user set one through a reset link." : "Leave empty to keep the current password."}
                    />
                    <div class="d-flex flex-wrap gap-2">
                      <button type="submit" class="btn btn-primary">
                        <Icon name="check-lg" label=" Save" />
                      </button>
                      {!isNew && (
                        <button type="button" class="btn btn-outline-danger ms-auto" onClick={remove}>
                          <Icon name="person-x" label=" Delete User" />
                        </button>
                      )}
                    </div>
                    {loaded && (
                      <p class="form-text mb-0 mt-3">
                        Created {formatTime(loaded.createdAt)} · updated {formatTime(loaded.updatedAt)}
                      </p>
                    )}
                  </fieldset>
                </form>
              </div>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

export function SelfView() {
  useTitle("Profile");
  const { user: me, refreshUser, loggedOut, system } = useApp();
  const { form, setForm, checks, setChecks, saved, setSaved, set } = useUserForm({
    ...emptyUser,
    userID: me?.userID ?? "",
    name: me?.name ?? "",
    email: me?.email ?? "",
  });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const formRef = useRef<HTMLFormElement>(null);

  useEffect(() => {
    if (me) setForm((f) => ({ ...f, userID: me.userID, name: me.name ?? "", email: me.email ?? "" }));
  }, [me?.userID]);

  const save = async (e: Event) => {
    e.preventDefault();
    const c = checkUser(form, false);
    setChecks(c);
    if (Object.values(c).some(Boolean)) {
      focusFirstInvalid(formRef.current);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await api.putCurrentUser({ name: form.name.trim(), email: form.email.trim(), ...(form.password ? { password: form.password } : {}) });
      await refreshUser();
      setForm({ ...form, password: "", password2: "" });
      setSaved("Changed were saved!");
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const logout = async () => {
    setBusy(true);
    try {
      await api.logout();
    } catch {
      // The session is dropped on this side whatever the server said.
    }
    loggedOut();
  };

  return (
    <div class="tv-self-view">
      <div class="d-flex flex-wrap align-items-center gap-2 mb-3">
        <h1 class="h3 mb-0 me-auto">Your profile</h1>
        <button type="button" class="btn btn-outline-secondary btn-sm" onClick={logout} disabled={busy} id="logout">
          <Icon name="box-arrow-right" label=" Log out" />
        </button>
      </div>
      <ErrorAlert error={error} onClose={() => setError(null)} />
      <div class="row g-3">
        <div class="col-12 col-lg-8 col-xl-6">
          <div class="card shadow-sm">
            <div class="card-body">
              <SuccessAlert text={saved} onClose={() => setSaved(null)} />
              {system?.externalAuth && (
                <p class="form-text mt-0">
                  Your password is managed by the directory server; a new password set here applies to this server's own
                  accounts only.
                </p>
              )}
              <form ref={formRef} onSubmit={save} noValidate>
                <fieldset disabled={busy}>
                  <UserFields
                    form={form}
                    set={set}
                    checks={checks}
                    idEditable={false}
                    showID
                    withPermissions={false}
                    busy={busy}
                    passwordNote="At least 10 characters. Leave empty to keep your current password."
                  />
                  <button type="submit" class="btn btn-primary">
                    <Icon name="check-lg" label=" Save" />
                  </button>
                </fieldset>
              </form>
            </div>
          </div>
        </div>
        <div class="col-12 col-lg-4">
          <div class="card shadow-sm">
            <div class="card-header fw-semibold">
              <Icon name="shield-check" label=" Permissions" />
            </div>
            <div class="card-body small">
              <p class="mb-1">{permissionsSummary(me?.permissions)}</p>
              <p class="form-text mb-0">Permissions are given by a user who may edit users.</p>
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}
