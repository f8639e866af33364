import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { invoke } from "./platform";

/** The first frame: greets through the host and shows the answer. */
export function App() {
  const [greeting, setGreeting] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [name, setName] = useState("");
  const latestRequest = useRef(0);
  const firstGreetingSent = useRef(false);

  const greet = useCallback(async (who: string) => {
    const request = ++latestRequest.current;
    try {
      const answer = await invoke<string>("greet", { name: who });
      if (request !== latestRequest.current) return;
      setGreeting(typeof answer === "string" ? answer : JSON.stringify(answer));
      setError(null);
    } catch (reason) {
      if (request !== latestRequest.current) return;
      setError(String(reason));
    }
  }, []);

  useEffect(() => {
    if (firstGreetingSent.current) return;
    firstGreetingSent.current = true;
    void greet("Tarnix");
  }, [greet]);

  // Tests and benchmarks wait for this: the frame is up and the first
  // greeting has come back (as an answer or as the host's error).
  const settled = greeting !== null || error !== null;
  useEffect(() => {
    if (settled) document.documentElement.dataset.ready = "true";
  }, [settled]);

  // Benchmarks (?bench=1): a console line once ready and, with benchRun=N,
  // N greet round trips timed one after another.
  const benchStarted = useRef(false);
  useEffect(() => {
    if (!settled || benchStarted.current) return;
    const query = new URLSearchParams(window.location.search);
    if (query.get("bench") !== "1") return;
    benchStarted.current = true;
    console.log("TARNIX_BENCH_READY");
    const n = Number(query.get("benchRun"));
    if (Number.isInteger(n) && n > 0) void runBridgeBench(n);
  }, [settled]);

  const onSubmit = (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    void greet(name);
  };

  return (
    <main className="stage">
      <section className="card" aria-labelledby="app-title">
        <h1 id="app-title" className="title">
          Tarnix
        </h1>
        <p className="greeting" data-testid="greeting" aria-live="polite">
          {greeting ?? ""}
        </p>
        {error !== null && (
          <p className="error" role="alert" data-testid="greeting-error">
            {error}
          </p>
        )}
        <form className="greet-form" onSubmit={onSubmit}>
          <label className="visually-hidden" htmlFor="name-input">
            Name
          </label>
          <input
            id="name-input"
            data-testid="name-input"
            type="text"
            value={name}
            placeholder="Your name"
            autoComplete="off"
            spellCheck={false}
            onChange={(e) => setName(e.target.value)}
          />
          <button type="submit" data-testid="greet-button">
            Greet
          </button>
        </form>
      </section>
    </main>
  );
}

/**
 * Times `n` sequential greet calls and logs the median, the 99th percentile
 * and the mean in ms, with the resolution of the page's clock (some web views
 * round performance.now() to whole milliseconds; the mean is exact all the same).
 */
async function runBridgeBench(n: number): Promise<void> {
  const times = new Float64Array(n);
  const begin = performance.now();
  try {
    for (let i = 0; i < n; i++) {
      const start = performance.now();
      await invoke<string>("greet", { name: "x" });
      times[i] = performance.now() - start;
    }
  } catch (reason) {
    console.log("TARNIX_BENCH " + JSON.stringify({ n, error: String(reason) }));
    return;
  }
  const mean = (performance.now() - begin) / n;
  times.sort();
  const at = (q: number) => times[Math.min(n - 1, Math.max(0, Math.ceil(q * n) - 1))];
  console.log("TARNIX_BENCH " + JSON.stringify({ n, p50: at(0.5), p99: at(0.99), mean, clockMs: clockResolution() }));
}

/** The smallest step of performance.now() seen over a few ticks. */
function clockResolution(): number {
  let smallest = Infinity;
  let last = performance.now();
  for (let ticks = 0; ticks < 5; ) {
    const now = performance.now();
    if (now !== last) {
      smallest = Math.min(smallest, now - last);
      last = now;
      ticks++;
    }
  }
  return smallest;
}
