import { useI18n } from "../i18n";
import { Dialog } from "./ui/Dialog";

export interface QuickStartGuideProps {
  open: boolean;
  onClose: () => void;
  onNavigateToAIServices?: () => void;
}

/** Four steps for a new user, with a shortcut to the AI-service settings. */
export function QuickStartGuide({ open, onClose, onNavigateToAIServices }: QuickStartGuideProps) {
  const { t } = useI18n();
  if (!open) return null;

  const g = t.guide;
  const steps = [
    { title: g.step1Title, desc: g.step1Desc },
    { title: g.step2Title, desc: g.step2Desc },
    { title: g.step3Title, desc: g.step3Desc },
    { title: g.step4Title, desc: g.step4Desc },
  ];
  return (
    <Dialog slot="quick-start-guide" onClose={onClose} labelledBy="quick-start-title" className="w-[420px] p-6">
      <h2 id="quick-start-title" className="m-0 text-base font-semibold text-(--tarnix-text-primary)">
        {g.title}
      </h2>
      <ol className="m-0 mt-5 flex list-none flex-col gap-4 p-0">
        {steps.map((step, index) => (
          <li key={index} className="flex items-start gap-3">
            <span className="flex size-7 shrink-0 items-center justify-center rounded-full bg-(--tarnix-clay) text-[13px] font-semibold text-white">
              {index + 1}
            </span>
            <div className="min-w-0">
              <div className="text-sm font-medium text-(--tarnix-text-primary)">{step.title}</div>
              <div className="text-[13px] text-(--tarnix-text-tertiary)">
                {step.desc}
                {index === 0 && onNavigateToAIServices && (
                  <>
                    {"，"}
                    <button
                      type="button"
                      className="cursor-pointer text-[#3b82f6] hover:text-[#2563eb] hover:underline"
                      onClick={() => {
                        onClose();
                        onNavigateToAIServices();
                      }}
                    >
                      {g.step1Link}
                    </button>
                  </>
                )}
              </div>
            </div>
          </li>
        ))}
      </ol>
      <button
        type="button"
        className="mt-6 w-full rounded-lg bg-(--tarnix-clay) py-2.5 text-sm font-medium text-white transition-colors hover:bg-(--tarnix-clay-hover)"
        onClick={onClose}
      >
        {g.dismiss}
      </button>
    </Dialog>
  );
}
