// Hands the chat view to the application frame's chat area.

import { ChatView } from "../components/chat/ChatView";
import { provideAppServices } from "./services";

provideAppServices({ ChatView });
