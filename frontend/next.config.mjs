/** Static export: every route becomes <route>/index.html under out/, served by the shell's asset table. */
const nextConfig = {
  output: "export",
  trailingSlash: true,
  reactStrictMode: true,
  images: { unoptimized: true },
  eslint: { ignoreDuringBuilds: true },
  // The build's own type check is the same tsconfig program without the test files; `npm run typecheck`
  // after the build checks it all once, the generated route types included.
  typescript: { ignoreBuildErrors: true },
  poweredByHeader: false,
};

export default nextConfig;
