/** Static export: every route becomes <route>/index.html under out/, served by the shell's asset table. */
const nextConfig = {
  output: "export",
  trailingSlash: true,
  reactStrictMode: true,
  images: { unoptimized: true },
  eslint: { ignoreDuringBuilds: true },
  // The build's own type check would check the same tsconfig program again: `npm run typecheck` after
  // the build checks it once, the generated route types and the tests included.
  typescript: { ignoreBuildErrors: true },
  poweredByHeader: false,
};

export default nextConfig;
