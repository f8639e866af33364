import { cn } from "../../base/utils";
import { AVATAR_LOGO_DATA_URL } from "../../components/avatarLogo";
import { isBuiltinAgent } from "./agentsModel";

export interface AgentAvatarProps {
  agent: { name: string; avatar?: unknown };
  size?: "sm" | "md";
}

const SIZES = { sm: "size-6 text-sm", md: "size-10 text-2xl" } as const;

/** A built-in agent shows the product logo; another its avatar text, or a robot. */
export function AgentAvatar({ agent, size = "sm" }: AgentAvatarProps) {
  if (isBuiltinAgent(agent)) {
    return <img src={AVATAR_LOGO_DATA_URL} alt="" data-slot="agent-avatar" className={cn("shrink-0 rounded-full object-cover", SIZES[size])} />;
  }
  const text = typeof agent.avatar === "string" && agent.avatar.trim() !== "" ? agent.avatar.trim() : "🤖";
  return (
    <span aria-hidden="true" data-slot="agent-avatar" className={cn("flex shrink-0 items-center justify-center leading-none", SIZES[size])}>
      {text}
    </span>
  );
}
