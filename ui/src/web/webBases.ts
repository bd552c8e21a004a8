// The public hosts the web tools search and look packages up on. The shell may hand the page other
// bases before its scripts run (tests point them at stand-ins); otherwise the public ones are used.

declare global {
  // Set by the shell at document start, each only when configured.
  var __TALVORIA_DUCKDUCKGO_URL__: string | undefined;
  var __TALVORIA_BRAVE_URL__: string | undefined;
  var __TALVORIA_BING_URL__: string | undefined;
  var __TALVORIA_NPM_URL__: string | undefined;
  var __TALVORIA_PYPI_URL__: string | undefined;
  var __TALVORIA_CRATES_URL__: string | undefined;
  var __TALVORIA_GITHUB_API_URL__: string | undefined;
}

export interface EngineBases {
  duckduckgo: string;
  brave: string;
  bing: string;
}

export interface RegistryBases {
  npm: string;
  pypi: string;
  crates: string;
  github: string;
}

export const PUBLIC_ENGINES: EngineBases = {
  duckduckgo: "https://html.duckduckgo.com",
  brave: "https://search.brave.com",
  bing: "https://www.bing.com",
};

export const PUBLIC_REGISTRIES: RegistryBases = {
  npm: "https://registry.npmjs.org",
  pypi: "https://pypi.org",
  crates: "https://crates.io",
  github: "https://api.github.com",
};

/** The packages' own pages, which answers link to. */
export const PACKAGE_PAGES = {
  npm: "https://www.npmjs.com",
  pypi: "https://pypi.org",
  crates: "https://crates.io",
  github: "https://github.com",
};

function configured(value: string | undefined, fallback: string): string {
  const text = typeof value === "string" ? value.trim() : "";
  return (text === "" ? fallback : text).replace(/\/+$/, "");
}

export function engineBases(): EngineBases {
  return {
    duckduckgo: configured(globalThis.__TALVORIA_DUCKDUCKGO_URL__, PUBLIC_ENGINES.duckduckgo),
    brave: configured(globalThis.__TALVORIA_BRAVE_URL__, PUBLIC_ENGINES.brave),
    bing: configured(globalThis.__TALVORIA_BING_URL__, PUBLIC_ENGINES.bing),
  };
}

export function registryBases(): RegistryBases {
  return {
    npm: configured(globalThis.__TALVORIA_NPM_URL__, PUBLIC_REGISTRIES.npm),
    pypi: configured(globalThis.__TALVORIA_PYPI_URL__, PUBLIC_REGISTRIES.pypi),
    crates: configured(globalThis.__TALVORIA_CRATES_URL__, PUBLIC_REGISTRIES.crates),
    github: configured(globalThis.__TALVORIA_GITHUB_API_URL__, PUBLIC_REGISTRIES.github),
  };
}
