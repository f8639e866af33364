export { INVISIBLE_UNICODE, THREAT_PATTERNS } from "./patterns";
export type { Sequel, ThreatCategory, ThreatPattern, ThreatSeverity } from "./patterns";
export { ContentSafetyError, evaluate, formatScanReport, scanContent } from "./scanner";
export type { GuardContext, GuardDecision, ScanFinding, ScanOptions, ScanResult, ScanVerdict } from "./scanner";
