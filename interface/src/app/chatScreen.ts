// Hands the chat view to the application frame's chat area.

import { ChatView } from "../chat/screens/ChatView";
import { provideAppServices } from "./services";

provideAppServices({ ChatView });
