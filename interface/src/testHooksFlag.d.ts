/** True only in the test build (TARNIX_TEST_HOOKS=1) and the unit tests: see vite.config.ts. */
declare const __TARNIX_TEST_HOOKS__: boolean;
