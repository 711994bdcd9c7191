// Built-in addresses. The maker's hosts are build settings; these defaults resolve nowhere.
export const DEVELOPMENT_HOST = process.env.NEXT_PUBLIC_PELMOR_DEV_HOST ?? "127.0.0.1";

export const ENVIRONMENT_ENDPOINTS = {
  production: {
    graphqlApiUrl: process.env.NEXT_PUBLIC_PELMOR_PROD_GRAPHQL ?? "https://api.pelmor.example/v1/graphql",
    studioWebUrl: process.env.NEXT_PUBLIC_PELMOR_PROD_STUDIO ?? "https://studio.pelmor.example",
    updaterManifestUrl: process.env.NEXT_PUBLIC_PELMOR_PROD_MANIFEST ?? "https://studio.pelmor.example/latest.json",
  },
  staging: {
    graphqlApiUrl: process.env.NEXT_PUBLIC_PELMOR_STAGING_GRAPHQL ?? "https://api.staging.pelmor.example/v1/graphql",
    studioWebUrl: process.env.NEXT_PUBLIC_PELMOR_STAGING_STUDIO ?? "https://studio.staging.pelmor.example",
    updaterManifestUrl:
      process.env.NEXT_PUBLIC_PELMOR_STAGING_MANIFEST ?? "https://studio.staging.pelmor.example/latest.json",
  },
} as const;

export const LOCAL_DEFAULT_ENDPOINTS = {
  graphqlApiUrl: `http://${DEVELOPMENT_HOST}:5200/v1/graphql`,
  studioWebUrl: `http://${DEVELOPMENT_HOST}:3000`,
  updaterManifestUrl: `http://${DEVELOPMENT_HOST}:3000/latest.json`,
};

export const STORE_URL = process.env.NEXT_PUBLIC_PELMOR_STORE_URL ?? "https://store.pelmor.example";
export const DISCORD_URL = process.env.NEXT_PUBLIC_PELMOR_DISCORD_URL ?? "https://discord.pelmor.example";
