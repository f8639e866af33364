import { Component, type ErrorInfo, type ReactNode } from "react";
import { getStrings } from "../../i18n";

export interface ErrorBoundaryProps {
  children?: ReactNode;
  fallback?: ReactNode;
  onError?: (error: Error, info: ErrorInfo) => void;
}

interface ErrorBoundaryState {
  hasError: boolean;
  error: Error | null;
}

const MESSAGE_CHARS = 100;

/** Catches render errors of its descendants; retry renders them again. */
export class ErrorBoundary extends Component<ErrorBoundaryProps, ErrorBoundaryState> {
  override state: ErrorBoundaryState = { hasError: false, error: null };

  static getDerivedStateFromError(error: unknown): ErrorBoundaryState {
    return { hasError: true, error: error instanceof Error ? error : new Error(String(error)) };
  }

  override componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error("[ErrorBoundary] Caught render error:", error, info.componentStack);
    this.props.onError?.(error, info);
  }

  private readonly retry = () => this.setState({ hasError: false, error: null });

  override render(): ReactNode {
    if (!this.state.hasError) return this.props.children;
    if (this.props.fallback !== undefined) return this.props.fallback;
    const t = getStrings();
    const message = this.state.error?.message ?? "";
    return (
      <div role="alert" className="flex flex-col items-center justify-center gap-2 p-8 text-center">
        <p className="m-0 text-sm text-(--tarnix-text-tertiary)">{t.errorBoundary.renderError}</p>
        <p className="m-0 max-w-[300px] text-xs break-words text-(--tarnix-text-placeholder)">
          {message !== "" ? message.slice(0, MESSAGE_CHARS) : t.errorBoundary.unknownError}
        </p>
        <button
          type="button"
          className="mt-2 rounded-lg bg-(--tarnix-bg-muted) px-3 py-1.5 text-xs text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover)"
          onClick={this.retry}
        >
          {t.common.retry}
        </button>
      </div>
    );
  }
}
