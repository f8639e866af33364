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
