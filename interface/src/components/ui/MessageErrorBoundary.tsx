import { Component, type ReactNode } from "react";
import { getStrings } from "../../i18n";
import { errorMessage } from "../../base/errors";

export interface MessageErrorBoundaryProps {
  children?: ReactNode;
}

/** Keeps one message that fails to render from taking the conversation with it. */
export class MessageErrorBoundary extends Component<MessageErrorBoundaryProps, { hasError: boolean }> {
  override state = { hasError: false };

  static getDerivedStateFromError(): { hasError: boolean } {
    return { hasError: true };
  }

  override componentDidCatch(error: unknown): void {
    console.error("[MessageErrorBoundary] Message render failed:", errorMessage(error));
  }

  private readonly retry = () => this.setState({ hasError: false });

  override render(): ReactNode {
    if (!this.state.hasError) return this.props.children;
    const t = getStrings();
    return (
      <div
        role="alert"
        className="inline-flex items-center gap-2 rounded-lg border border-(--tarnix-bg-active) bg-(--tarnix-bg-muted) px-3 py-2 text-xs text-(--tarnix-text-placeholder)"
      >
        <span>{t.errorBoundary.messageError}</span>
        <button type="button" className="text-(--tarnix-clay) hover:underline" onClick={this.retry}>
          {t.common.retry}
        </button>
      </div>
    );
  }
}
