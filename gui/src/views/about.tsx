// Version, documentation and where to get help.
import { useTitle } from "../components/common";
import { useApp } from "../state";

export const HANDBOOK_PDF = "./docs/tavro-handbook.pdf";
export const REST_API_PDF = "./docs/tavro-rest-api.pdf";

export function AboutView() {
  useTitle("About");
  const { system } = useApp();
  return (
    <div class="row g-3 tv-about">
      <div class="col-12 col-lg-7">
        <div class="card shadow-sm">
          <div class="card-body p-4">
            <div class="d-flex align-items-center gap-3 mb-3">
              <img src="./logo.svg" alt="" width="56" height="56" />
              <div>
                <h1 class="h3 mb-0">Tavro</h1>
                <div class="text-body-secondary">Central management for Syncthing fleets</div>
              </div>
            </div>
            <dl class="row mb-3">
              <dt class="col-4 col-sm-3">Version</dt>
              <dd class="col-8 col-sm-9 mb-1 tv-about-version">Version {system?.version ?? "…"}</dd>
              <dt class="col-4 col-sm-3">Build</dt>
              <dd class="col-8 col-sm-9 mb-1 tv-about-build">Build {system?.buildTime ?? "…"}</dd>
              <dt class="col-4 col-sm-3">Log-in</dt>
              <dd class="col-8 col-sm-9 mb-0">{system?.externalAuth ? "LDAP directory" : "Local accounts"}</dd>
            </dl>
            <p>
              Tavro watches every device of a Syncthing fleet, keeps what it learns, and configures devices through
              templates matched to them by tags. For help with Tavro, read the handbook first; it covers installation,
              devices, tags, templates, the tunnel agent, enrollment, metrics and backups. Report problems to the people
              who run this server, with the version and build above.
            </p>
            <h2 class="h5 mt-4">Documentation</h2>
            <div class="list-group">
              <a class="list-group-item list-group-item-action d-flex gap-3 align-items-center" href={HANDBOOK_PDF} target="_blank" rel="noopener">
                <i class="bi bi-book fs-4 text-primary" aria-hidden="true" />
                <span>
                  <span class="fw-semibold d-block">Handbook</span>
                  <span class="small text-body-secondary">Installing, running and using Tavro (PDF)</span>
                </span>
              </a>
              <a class="list-group-item list-group-item-action d-flex gap-3 align-items-center" href={REST_API_PDF} target="_blank" rel="noopener">
                <i class="bi bi-braces-asterisk fs-4 text-primary" aria-hidden="true" />
                <span>
                  <span class="fw-semibold d-block">REST API</span>
                  <span class="small text-body-secondary">Every route with its access, input, output and errors (PDF)</span>
                </span>
              </a>
            </div>
            <p class="small text-body-secondary mt-2 mb-0">
              The same reference is served as an OpenAPI 3 description at{" "}
              <a href="./api/v1/openapi.json">
                <code>/api/v1/openapi.json</code>
              </a>
              , for API tools and code generators.
            </p>
          </div>
        </div>
      </div>
      <div class="col-12 col-lg-5">
        <div class="card shadow-sm">
          <div class="card-header fw-semibold">
            <i class="bi bi-box-arrow-up-right" aria-hidden="true" /> Syncthing
          </div>
          <div class="card-body">
            <p class="small">Tavro manages Syncthing devices through their REST API. Syncthing's own documentation:</p>
            <ul class="small mb-0">
              <li>
                <a href="https://docs.syncthing.net/" target="_blank" rel="noopener">
                  Syncthing documentation
                </a>
              </li>
              <li>
                <a href="https://docs.syncthing.net/dev/rest.html" target="_blank" rel="noopener">
                  Syncthing REST API
                </a>
              </li>
              <li>
                <a href="https://docs.syncthing.net/users/config.html" target="_blank" rel="noopener">
                  Syncthing configuration
                </a>
              </li>
              <li>
                <a href="https://forum.syncthing.net/" target="_blank" rel="noopener">
                  Syncthing forum
                </a>
              </li>
            </ul>
          </div>
        </div>
      </div>
    </div>
  );
}
