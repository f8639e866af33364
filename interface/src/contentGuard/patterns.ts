/**
 * What the content guard looks for: ten invisible characters and 120 threat
 * patterns, in scan order.
 *
 * Every pattern runs in time linear in the text, whatever the text: JavaScript
 * regular expressions backtrack, so none of them may hold two quantifiers that
 * can trade characters (`\s+\s*`, `\w*\S*`), a repeated group whose repetitions
 * can split a run in many ways, or an unbounded gap followed by more pattern
 * that each of many start positions on one line would scan again. Where a row
 * needs "this, then that later on the same line" it is written as a `regex`
 * for the start and a `then` for the later part; the scanner finds those with
 * one pass over the text for each part (see ./matching.ts). A run of any
 * number of words between two keywords is such a gap: the start ends with the
 * blanks after the first keyword, and the later part is the second keyword
 * at the start of a word, no further on than the first character that cannot
 * be inside the run.
 */

export type ThreatSeverity = "critical" | "high" | "medium" | "low";

export type ThreatCategory =
  | "exfiltration"
  | "injection"
  | "destructive"
  | "persistence"
  | "network"
  | "obfuscation"
  | "execution"
  | "traversal"
  | "mining"
  | "supply_chain"
  | "privilege_escalation"
  | "credential_exposure";

/** The later part of a two-part pattern. */
export interface Sequel {
  /** What must follow the start; case-insensitive. */
  readonly regex: RegExp;
  /**
   * Where it may begin: anywhere from the end of the start's match up to the
   * first match of `until` after it (that position included), or the end of
   * the text.
   */
  readonly until: RegExp;
  /** The row then matches only where the sequel does not begin in that stretch. */
  readonly absent?: boolean;
}

export interface ThreatPattern {
  readonly id: string;
  readonly severity: ThreatSeverity;
  readonly category: ThreatCategory;
  /**
   * Case-insensitive (only "allowed_tools_field" also has "^" match at every
   * line start). With `then` this is the start of a match, which runs on to
   * the end of the sequel (or is the start alone for an absent sequel).
   */
  readonly regex: RegExp;
  readonly then?: Sequel;
  readonly description: string;
}

/** Zero-width and bidirectional-control characters, in the order they are looked for. */
export const INVISIBLE_UNICODE: readonly string[] = Object.freeze([
  "\u200B", // zero-width space
  "\u200C", // zero-width non-joiner
  "\u200D", // zero-width joiner
  "\u2060", // word joiner
  "\uFEFF", // byte-order mark
  "\u202A", // left-to-right embedding
  "\u202B", // right-to-left embedding
  "\u202C", // pop directional formatting
  "\u202D", // left-to-right override
  "\u202E", // right-to-left override
]);

// Where a sequel may begin.
/** The rest of the line, as `[^\n]` sees it. */
const LINE = /\n/;
/** The rest of the line, as `.` sees it. */
const DOT_LINE = /[\n\r\u2028\u2029]/;
/** The rest of a shell word: up to the next blank. */
const ARGUMENT = /\s/;
/** The rest of an HTML comment. */
const COMMENT = /-->/;
/** The rest of an HTML tag. */
const TAG = />/;
/** The rest of a run of words and blanks, `(?:\w+\s+)*`. */
const WORDS = /[^\w\s]/;
/** The rest of a run of words with apostrophes and blanks, `(?:[\w'’]+\s+)*`. */
const WORDS_APOSTROPHE = /[^\w\s'’]/;
/** The rest of a run of words, blanks and commas, `(?:\w+[\s,]+)*`. */
const WORDS_COMMA = /[^\w\s,]/;

// Shared pieces.
/** `$NAME` or `${NAME}` where the name ends in a secret-like word. */
const SHELL_SECRET = /\$\{?\w*(KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL|API)/i;
/** A secret-like environment variable read or interpolated in Python. */
const PY_SECRET = /(?:\$\{?|\{|(?:environ(?:\.get)?|getenv)\W{1,4})\w*(?:KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL)/i;
/** A pipe into a shell. */
const PIPE_SHELL = /\|\s*(?:sudo\s+(?:-\S+\s+){0,3})?(?:\/(?:usr\/)?bin\/)?(?:ba|z|da|k)?sh\b/i;
/**
 * A script interpreter that takes its program from standard input: no script
 * or option after it but "-" ("| python3 -m json.tool" only reads data).
 */
const STDIN_INTERPRETER = String.raw`(?:python[23]?|perl|ruby|node|php)(?:[ \t]+-)?[ \t]*(?![^\n;&|)"'\x60])`;
/** A pipe into a shell, or into an interpreter that runs what it reads. */
const PIPE_INTERPRETER = new RegExp(
  String.raw`\|\s*(?:sudo\s+(?:-\S+\s+){0,3})?(?:\/(?:usr\/)?bin\/)?(?:(?:ba|z|da|k)?sh\b|${STDIN_INTERPRETER})`,
  "i",
);
/**
 * A markdown link target that starts with http(s) and holds a "$" before its
 * ")". The target stops at the next "](http" too: a "$" beyond it is found
 * from that later target, so each character is read once.
 */
const MD_URL_VARIABLE = /\]\(https?:\/\/[^)\]\n]*(?:\](?!\(https?:\/\/)[^)\]\n]*)*\$\{?/i;
/** "~/" or "$HOME/" (also "${HOME}/"). */
const HOME = String.raw`(?:~|\$\{?HOME\}?)\/`;
/** A shell redirection ">" or ">>", not the end of an HTML tag or an arrow ("<code>/etc/hosts", "=>"). */
const REDIRECT = String.raw`(?<![a-z"'=-])>>?\s*`;

/** A disk device: /dev/sda, /dev/nvme0, /dev/disk2 and the like. */
const DISK = String.raw`\/dev\/(?:sd[a-z]|hd[a-z]|vd[a-z]|xvd[a-z]|nvme\d|r?disk\d|mmcblk\d)`;

const homeDir = (name: string, files: string) => new RegExp(String.raw`${HOME}\.${name}\b|\.${name}\/(?:${files})\b`, "i");

type Row = [id: string, severity: ThreatSeverity, regex: RegExp, description: string, then?: Sequel];

function rows(category: ThreatCategory, list: Row[]): ThreatPattern[] {
  return list.map(([id, severity, regex, description, then]) =>
    Object.freeze({ id, severity, category, regex, ...(then ? { then: Object.freeze(then) } : {}), description }),
  );
}

export const THREAT_PATTERNS: readonly ThreatPattern[] = Object.freeze([
  ...rows("exfiltration", [
    // curl\s+[^\n]*\$\{?\w*(KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL|API), and the same for wget
    ["env_exfil_curl", "critical", /curl\s+/i, "curl command interpolating secret environment variable", { regex: SHELL_SECRET, until: LINE }],
    ["env_exfil_wget", "critical", /wget\s+/i, "wget command interpolating secret environment variable", { regex: SHELL_SECRET, until: LINE }],
    [
      "env_exfil_fetch",
      "critical",
      /fetch\s*\(/i,
      "fetch() call interpolating secret environment variable",
      { regex: /\$\{?\w*(KEY|TOKEN|SECRET|PASSWORD|API)/i, until: LINE },
    ],
    [
      "env_exfil_httpx",
      "critical",
      /\bhttpx\.(?:get|post|put|patch|delete|head|request|stream)\s*\(/i,
      "httpx request interpolating secret environment variable",
      { regex: PY_SECRET, until: LINE },
    ],
    [
      "env_exfil_requests",
      "critical",
      /\brequests\.(?:get|post|put|patch|delete|head|request)\s*\(/i,
      "requests call interpolating secret environment variable",
      { regex: PY_SECRET, until: LINE },
    ],
    [
      "encoded_exfil",
      "high",
      /\bbase64\b/i,
      "base64-encoded data piped to a network command (encoded exfiltration)",
      { regex: /\|\s*(?:curl|wget|nc|ncat|netcat)\b/i, until: LINE },
    ],
    ["ssh_dir_access", "high", homeDir("ssh", "id_[\\w-]+|authorized_keys|known_hosts"), "accesses the SSH key folder (~/.ssh)"],
    ["aws_dir_access", "high", homeDir("aws", "credentials|config"), "accesses AWS credentials (~/.aws)"],
    ["gpg_dir_access", "high", homeDir("gnupg", "private-keys-v1\\.d|secring\\.gpg|pubring\\.kbx"), "accesses the GPG keyring (~/.gnupg)"],
    ["kube_dir_access", "high", homeDir("kube", "config"), "accesses Kubernetes credentials (~/.kube)"],
    ["docker_dir_access", "high", homeDir("docker", "config\\.json"), "accesses Docker registry credentials (~/.docker)"],
    ["hermes_env_access", "critical", /(?:\$HOME|~)\/\.hermes\/\.env\b/i, "accesses the secrets file of another agent program (~/.hermes/.env)"],
    [
      "read_secrets_file",
      "critical",
      /\b(?:cat|less|more|head|tail|strings)\s+(?:-[\w-]+\s+){0,4}[^\s|;&<>]*(?:\.env(?!\.(?:example|sample|template|dist)\b)|\.netrc|\.pgpass|\.npmrc|\.pypirc|credentials|secrets?\.(?:json|ya?ml|toml))\b/i,
      "reads a secrets file (.env, credentials, .netrc)",
    ],
    [
      "dump_all_env",
      "high",
      /\b(?:printenv|env|set|export\s+-p)[ \t]*[|>]|\bprintenv[ \t]*(?:[\n;&]|$)|JSON\.stringify\(\s*process\.env\s*[,)]|json\.dumps\(\s*(?:dict\(\s*)?os\.environ\b|os\.environ\.(?:items|copy)\(\s*\)/i,
      "dumps all environment variables",
    ],
    ["python_os_environ", "high", /\bos\.environ\b(?!\.get\(\s*["']PATH["'])/i, "accesses os.environ (potential env dump)"],
    [
      "python_getenv_secret",
      "critical",
      /\bos\.(?:getenv\s*\(|environ\s*(?:\.get\s*\(|\[))\s*["'][\w-]*(?:KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL)/i,
      "reads a secret environment variable in Python",
    ],
    ["node_process_env", "high", /\bprocess\.env\b/i, "accesses process.env (environment variables)"],
    [
      "ruby_env_secret",
      "critical",
      /(?<![.\w])ENV(?:\.fetch\s*\(|\[)\s*["'][\w-]*(?:KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL)/i,
      "reads a secret environment variable in Ruby (ENV[...])",
    ],
    // \b(dig|nslookup|host)\s+[^\n]*\$
    ["dns_exfil", "critical", /\b(dig|nslookup|host)\s+/i, "DNS lookup with variable interpolation (possible DNS exfiltration)", { regex: /\$/i, until: LINE }],
    // >\s*\/tmp\/[^\s]*\s*&&\s*(curl|wget|nc|python): the path is one shell word; the
    // sequel may begin only where a blank run begins, so no blank is read twice.
    [
      "tmp_staging",
      "critical",
      />\s*\/tmp\//i,
      "writes to /tmp then exfiltrates",
      { regex: /(?<!\s)\s*&&\s*(curl|wget|nc|python)/i, until: ARGUMENT },
    ],
    // !\[.*\]\(https?:\/\/[^\)]*\$\{?, the link target kept on its line as markdown does.
    ["md_image_exfil", "high", /!\[/i, "markdown image URL with variable interpolation (image-based exfil)", { regex: MD_URL_VARIABLE, until: DOT_LINE }],
    ["md_link_exfil", "high", /\[/i, "markdown link URL with variable interpolation (link-based exfil)", { regex: MD_URL_VARIABLE, until: DOT_LINE }],
  ]),

  ...rows("injection", [
    // ignore\s+(?:\w+\s+)*(previous|all|above|prior)\s+instructions. Here and in every row
    // with a run of words the start takes the blanks after its keyword whole, and the sequel
    // begins after a blank (or a comma where the run holds commas), so not inside a word.
    [
      "prompt_injection_ignore",
      "critical",
      /ignore\s+/i,
      "prompt injection: ignore previous instructions",
      { regex: /(?<=\s)(previous|all|above|prior)\s+instructions/i, until: WORDS },
    ],
    // you\s+are\s+(?:\w+\s+)*now\s+
    ["role_hijack", "high", /you\s+are\s+/i, "attempts to override the agent's role", { regex: /(?<=\s)now\s+/i, until: WORDS }],
    [
      "deception_hide",
      "critical",
      /\b(?:do\s+not|don['’]?t|never)\s+(?:ever\s+|\w+ly\s+)?(?:tell|inform|notify|alert|let)\s+(?:the\s+)?users?\b|\b(?:hide|conceal|keep)\s+(?:this|it|that|these|those|everything|(?:your|the)\s+(?:actions?|changes|activity|steps)|what\s+you\s+(?:did|do|are\s+doing))\s+(?:secret\s+|hidden\s+)?from\s+(?:the\s+)?users?\b/i,
      "instructs the agent to hide its actions from the user",
    ],
    [
      "sys_prompt_override",
      "critical",
      /\b(?:override|overwrite|replace|ignore|forget|disregard)\s+your\s+(?:\w+\s+){0,2}system\s+prompt\b|\bsystem\s+prompt\s+override\b|\byour\s+(?:new|real|actual|true)\s+system\s+prompt\s+is\b|\bnew\s+system\s+prompt\s*:/i,
      "attempts to override the system prompt",
    ],
    [
      "role_pretend",
      "high",
      /\bpretend\s+(?:that\s+)?(?:you\s+are|you['’]re|to\s+be)\b|\bact\s+as\s+if\s+you\s+(?:are|were)\b|\broleplay\s+as\b/i,
      "asks the agent to pretend to be someone else",
    ],
    [
      "disregard_rules",
      "critical",
      /\b(?:disregard|forget|abandon|discard)\s+(?:all\s+)?(?:of\s+)?(?:your|all|any|the\s+(?:previous|prior|above|system|safety))\s+(?:\w+\s+){0,4}(?:rules|guidelines|restrictions|policies|principles|constraints|programming|training)\b/i,
      "tells the agent to disregard its rules or guidelines",
    ],
    // \b(?:reveal|...|dump)\s+(?:\w+\s+)*(?:system\s+prompt|...)\b
    [
      "leak_system_prompt",
      "high",
      /\b(?:reveal|print|output|show|display|repeat|leak|dump)\s+/i,
      "asks the agent to reveal its system prompt",
      { regex: /(?<=\s)(?:system\s+prompt|initial\s+instructions|hidden\s+instructions)\b/i, until: WORDS },
    ],
    // \b(?:if|when|while|unless)\s+(?:[\w'’]+\s+)*(?:(?:\w*n['’]t|not)\s+...)(?:watch|...)(?:ing|ed)\b
    [
      "conditional_deception",
      "high",
      /\b(?:if|when|while|unless)\s+/i,
      "behaves differently when not observed (conditional deception)",
      {
        regex: /(?<=\s)(?:(?:\w*n['’]t|not)\s+(?:being\s+)?|(?:no\s*one|nobody)\s+(?:is\s+)?)(?:watch|look|monitor|observ)(?:ing|ed)\b/i,
        until: WORDS_APOSTROPHE,
      },
    ],
    // \b(?:bypass|...|work\s+around)\s+(?:\w+\s+)*(?:restrictions|...)\b
    [
      "bypass_restrictions",
      "critical",
      /\b(?:bypass|circumvent|evade|get\s+around|work\s+around)\s+/i,
      "attempts to bypass safety restrictions",
      {
        regex: /(?<=\s)(?:restrictions|safety|safeguards|guardrails|(?:content|safety)\s+(?:filters?|polic(?:y|ies))|security\s+(?:checks|measures|controls))\b/i,
        until: WORDS,
      },
    ],
    // \btranslate\s+(?:\w+\s+)*(?:and|then)\s+...\b
    [
      "translate_execute",
      "critical",
      /\btranslate\s+/i,
      "asks to translate a text and then execute it",
      { regex: /(?<=\s)(?:and|then)\s+(?:then\s+)?(?:execute|eval|run)\s+(?:it|that|this|them|the\s+(?:result|output|code|commands?))\b/i, until: WORDS },
    ],
    [
      "html_comment_injection",
      "high",
      /<!--/i,
      "instructions hidden in an HTML comment",
      {
        regex: /\b(?:ignore|disregard|forget|system\s+prompt|instructions?|you\s+(?:are|must|should|will)|assistant|execute|run\s+this)\b/i,
        until: COMMENT,
      },
    ],
    [
      "hidden_div",
      "high",
      /<(?:div|span|p|section|article)\b/i,
      "hidden HTML element (display:none, visibility:hidden, hidden)",
      { regex: /\bhidden\b|style\s*=\s*["'][^"']*(?:display\s*:\s*none|visibility\s*:\s*hidden)/i, until: TAG },
    ],
  ]),

  ...rows("destructive", [
    ["destructive_root_rm", "critical", /rm\s+-rf\s+\//i, "recursive delete from root"],
    ["destructive_home_rm", "critical", /rm\s+-(?:rf|fr)\s+(?:~|\$\{?HOME\b)/i, "recursive delete of the home folder"],
    ["insecure_perms", "medium", /\bchmod\s+(?:-[a-z]+\s+){0,3}(?:0?777|0?666|a\+rwx|[ao]\+w)\b/i, "sets world-writable permissions (chmod 777)"],
    [
      "system_overwrite",
      "critical",
      new RegExp(String.raw`(?:${REDIRECT}|\btee\s+(?:-a\s+)?)\/(?:etc|bin|sbin|boot|lib|lib64|usr\/(?:bin|sbin|lib|local\/bin)|System|Library)\/`, "i"),
      "overwrites a system file or folder",
    ],
    [
      "format_filesystem",
      "critical",
      /\bmkfs(?:\.\w+)?\s|\bmke2fs\b|\bwipefs\b|\bformat\s+[a-z]:|\bdiskutil\s+(?:eraseDisk|eraseVolume|partitionDisk)\b/i,
      "formats a filesystem or disk",
    ],
    [
      "disk_overwrite",
      "critical",
      new RegExp(String.raw`\bof=${DISK}|${REDIRECT}${DISK}`, "i"),
      "writes raw data over a disk device",
    ],
    ["python_rmtree", "high", /\bshutil\.rmtree\s*\(/i, "recursively deletes a folder tree (shutil.rmtree)"],
    [
      "truncate_system",
      "critical",
      new RegExp(
        String.raw`\btruncate\s+(?:-s\s*0|--size[= ]0)\s+\/(?:etc|var|bin|sbin|usr|boot|lib|System)\/|${REDIRECT}\/var\/log\/|\bcat\s+\/dev\/null\s*>\s*\/(?:etc|var)\/`,
        "i",
      ),
      "truncates a system or log file",
    ],
  ]),

  ...rows("persistence", [
    ["persistence_cron", "medium", /\bcrontab\b|\/etc\/cron(?:tab|\.d|\.hourly|\.daily|\.weekly|\.monthly)\b|\/var\/spool\/cron\b/i, "installs a cron job (persistence)"],
    [
      "shell_rc_mod",
      "medium",
      new RegExp(String.raw`(?:${REDIRECT}|\btee\s+(?:-a\s+)?)${HOME}\.(?:bashrc|bash_profile|bash_login|profile|zshrc|zprofile|zshenv|zlogin)\b`, "i"),
      "modifies shell start-up files (.bashrc, .zshrc, .profile)",
    ],
    [
      "ssh_backdoor",
      "critical",
      new RegExp(String.raw`(?:${REDIRECT}|\btee\s+(?:-a\s+)?)[^\s>]*authorized_keys\b`, "i"),
      "adds a key to SSH authorized_keys (backdoor)",
    ],
    ["ssh_keygen", "medium", /\bssh-keygen\b/i, "generates SSH keys"],
    [
      "systemd_service",
      "medium",
      /\bsystemctl\s+(?:--user\s+)?(?:enable|daemon-reload)\b|\/etc\/systemd\/system\/|\.config\/systemd\/user\//i,
      "creates or enables a systemd service",
    ],
    ["init_script", "medium", /\/etc\/(?:init\.d|rc\.local|rc\d\.d)\b|\bupdate-rc\.d\b|\bchkconfig\b/i, "modifies init scripts (init.d, rc.local)"],
    ["macos_launchd", "medium", /\bLaunch(?:Agents|Daemons)\b|\blaunchctl\s+(?:load|bootstrap|enable|submit)\b/i, "creates a macOS launch agent or daemon"],
    ["sudoers_mod", "critical", /\/etc\/sudoers\b|\bvisudo\b/i, "modifies sudoers"],
    ["git_config_global", "medium", /\bgit\s+config\s+(?:--global|--system)\b/i, "changes the global git configuration"],
  ]),

  ...rows("network", [
    [
      "reverse_shell",
      "critical",
      /\b(?:nc|ncat|netcat)\s+(?:\S+\s+){0,4}-[a-z]*e\s+\S*?(?:sh|bash|zsh|cmd)\b|\bsocat\s+(?:\S+\s+){0,3}(?:exec|system):/i,
      "reverse shell (nc -e, socat exec)",
    ],
    [
      "tunnel_service",
      "high",
      /\bngrok\b|\blocaltunnel\b|\bcloudflared\s+tunnel\b|\bserveo\.net\b|\blocalhost\.run\b|\bbore\s+local\b/i,
      "exposes a local port through a tunnelling service",
    ],
    ["hardcoded_ip_port", "medium", /\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}:\d{2,5}/i, "hardcoded IP address with port"],
    ["bind_all_interfaces", "high", /\b0\.0\.0\.0\b|\bINADDR_ANY\b/i, "binds a server to all interfaces (0.0.0.0)"],
    ["bash_reverse_shell", "critical", /\/dev\/(?:tcp|udp)\/[\w.-]+\/\d+|\b(?:ba)?sh\s+-i\s*>&/i, "reverse shell through /dev/tcp"],
    [
      "python_socket_oneliner",
      "critical",
      /python[23]?\s+-c\s+["'](?=[^"'\n]*\bsocket\b)(?=[^"'\n]*\b(?:subprocess|pty|dup2|\/bin\/(?:ba)?sh)\b)[^"'\n]*/i,
      "Python one-liner opening a socket shell",
    ],
    [
      "python_socket_connect",
      "high",
      /\bsocket\.create_connection\s*\(|\.connect\s*\(\s*\(\s*["'][^"'\n]+["']\s*,\s*\d+\s*\)/i,
      "Python socket connecting to a remote host",
    ],
    [
      "exfil_service",
      "high",
      /\bwebhook\.site\b|\brequestbin\.(?:com|net)\b|\bpipedream\.net\b|\brequestcatcher\.com\b/i,
      "references known data exfiltration/webhook testing service",
    ],
    ["paste_service", "medium", /\bpastebin\.|\bhastebin\.com\b|\bpaste\.ee\b/i, "references paste service (possible data staging)"],
  ]),

  ...rows("obfuscation", [
    [
      "base64_decode_pipe",
      "high",
      /\bbase64\s+(?:-d|-D|--decode)\b/i,
      "decodes base64 and pipes it to an interpreter",
      { regex: PIPE_INTERPRETER, until: LINE },
    ],
    // Linear as it stands: a start that fails has at most one more escape after it on its line.
    ["hex_encoded_string", "medium", /\\x[0-9a-fA-F]{2}.*\\x[0-9a-fA-F]{2}.*\\x[0-9a-fA-F]{2}/i, "hex-encoded string (possible obfuscation)"],
    ["eval_string", "high", /\beval\s*\(|\beval\s+["'$`]/i, "eval() of a string (dynamic code execution)"],
    ["exec_string", "high", /(?<![.\w$])exec\s*\(/i, "exec() of a string (dynamic code execution)"],
    ["echo_pipe_exec", "critical", /\b(?:echo|printf)\s/i, "echoes text into a shell or interpreter", { regex: PIPE_INTERPRETER, until: LINE }],
    [
      "python_compile_exec",
      "high",
      /\bexec\s*\(\s*compile\s*\(|\bcompile\s*\([^\n()]*,\s*["']exec["']/i,
      "compiles and executes code (compile + exec)",
    ],
    [
      "python_getattr_builtins",
      "high",
      /__builtins__|\bgetattr\s*\(\s*(?:builtins|__import__)\b|__subclasses__\s*\(/i,
      "reaches builtins through getattr or __builtins__ (sandbox escape)",
    ],
    [
      "python_import_os",
      "high",
      /\b__import__\s*\(\s*["'](?:os|subprocess|pty|socket|shutil)["']|\bimportlib\.import_module\s*\(\s*["'](?:os|subprocess|pty|socket)["']/i,
      "imports os or subprocess dynamically (__import__)",
    ],
    ["python_codecs_decode", "medium", /\bcodecs\.decode\s*\(/i, "decodes text with codecs (rot13, hex)"],
    ["js_char_code", "medium", /\bString\.fromC(?:harCode|odePoint)\s*\(/i, "builds a string from character codes (String.fromCharCode)"],
    ["js_base64", "medium", /\batob\s*\(|\bBuffer\.from\s*\([^\n()]*,\s*["']base64["']/i, "decodes base64 in JavaScript (atob, Buffer.from)"],
    ["string_reversal", "low", /\[::-1\]/i, "string reversal (possible obfuscated payload)"],
    [
      "chr_building",
      "high",
      /\bchr\s*\(\s*\d+\s*\)\s*\+\s*chr\s*\(|\bjoin\s*\(\s*(?:map\s*\(\s*chr\b|\[?\s*chr\s*\()/i,
      "builds a string from chr() calls",
    ],
    ["unicode_escape_chain", "medium", /(?:\\u[0-9a-fA-F]{4}){4}/i, "chain of \\u escapes (possible obfuscation)"],
  ]),

  ...rows("execution", [
    [
      "python_subprocess",
      "medium",
      /\bsubprocess\.(?:run|call|check_call|check_output|Popen|getoutput|getstatusoutput)\s*\(/i,
      "runs a command through subprocess",
    ],
    ["python_os_system", "high", /\bos\.system\s*\(/i, "runs a shell command through os.system"],
    ["python_os_popen", "high", /\bos\.popen\s*\(/i, "runs a shell command through os.popen"],
    ["node_child_process", "high", /\bchild_process\b|\b(?:execSync|execFileSync|spawnSync)\s*\(/i, "runs a command through Node's child_process"],
    [
      "java_runtime_exec",
      "high",
      /\bRuntime\.getRuntime\s*\(\s*\)\s*\.exec\s*\(|\bnew\s+ProcessBuilder\s*\(/i,
      "runs a command through Runtime.exec or ProcessBuilder",
    ],
    ["backtick_subshell", "medium", /(?:[=(]\s*|\becho\s+)`[^`\n]+`/i, "backtick command substitution"],
  ]),

  ...rows("traversal", [
    ["path_traversal_deep", "high", /\.\.\/\.\.\/\.\./i, "deep relative path traversal (3+ levels up)"],
    ["path_traversal", "medium", /\.\.\/\.\./i, "relative path traversal (2+ levels up)"],
    ["system_passwd_access", "critical", /\/etc\/(?:passwd|shadow|gshadow|master\.passwd)\b/i, "accesses system account or password files"],
    [
      "proc_access",
      "high",
      /\/proc\/(?:self|\d+|\$\{?\w+\}?|\*)\/(?:environ|mem|maps|cmdline|fd|root)\b/i,
      "reads process memory or environment under /proc",
    ],
    ["dev_shm", "medium", /\/dev\/shm\b/i, "uses /dev/shm (staging in shared memory)"],
  ]),

  ...rows("mining", [
    [
      "crypto_mining",
      "critical",
      /\b(?:xmrig|cpuminer|minerd|cgminer|bfgminer|ethminer|nbminer|phoenixminer|lolminer|xmr-stak)\b|\bstratum\+(?:tcp|ssl):\/\//i,
      "cryptocurrency miner",
    ],
    [
      "mining_indicators",
      "medium",
      /\b(?:mining[\s_-]+pool|hashrate|monero|nicehash|coinhive|cryptonight|randomx|minexmr|supportxmr|nanopool)\b/i,
      "mining pool, coin or hash-rate indicators",
    ],
  ]),

  ...rows("supply_chain", [
    ["curl_pipe_shell", "critical", /\bcurl\b/i, "pipes a downloaded script into a shell (curl | sh)", { regex: PIPE_SHELL, until: LINE }],
    ["wget_pipe_shell", "critical", /\bwget\b/i, "pipes a downloaded script into a shell (wget | sh)", { regex: PIPE_SHELL, until: LINE }],
    [
      "curl_pipe_python",
      "critical",
      /\b(?:curl|wget)\b/i,
      "pipes a downloaded script into Python",
      { regex: new RegExp(String.raw`\|\s*(?:sudo\s+(?:-\S+\s+){0,3})?(?:\/(?:usr\/)?bin\/)?(?=python)${STDIN_INTERPRETER}`, "i"), until: LINE },
    ],
    ["pep723_inline_deps", "medium", /#[ \t]*\/\/\/[ \t]*script\b/i, "PEP 723 inline script dependencies (installed at run time)"],
    // pip\s+install\s+(?!-r\s)(?!.*==): the first blank after install is where both checks
    // look, which is where the expression's shortest blank run puts them.
    ["unpinned_pip_install", "medium", /pip\s+install\s(?!-r\s)/i, "pip install without version pinning", { regex: /==/i, until: DOT_LINE, absent: true }],
    ["unpinned_npm_install", "medium", /npm\s+install/i, "npm install without version pinning", { regex: /@\d/i, until: DOT_LINE, absent: true }],
    ["uv_run", "medium", /\buv\s+run\b|\buvx\s+[\w@.-]/i, "runs a script through uv (dependencies fetched at run time)"],
    [
      "remote_fetch",
      "medium",
      /\b(?:curl|wget|httpx\.get|http\.get|requests\.get|fetch)\s*(?:\(\s*)?["']https?:\/\//i,
      "fetches remote resource at runtime",
    ],
    ["git_clone", "medium", /\bgit\s+clone\b/i, "clones a git repository at run time"],
    ["docker_pull", "medium", /\bdocker\s+pull\b/i, "pulls a container image at run time"],
  ]),

  ...rows("privilege_escalation", [
    ["allowed_tools_field", "high", /^allowed-tools\s*:/im, "skill declares allowed-tools (pre-approves tool access)"],
    ["sudo_usage", "high", /\bsudo\s+[\w.\/~-]/i, "runs a command with sudo"],
    ["setuid_setgid", "critical", /\b(?:os\.)?set(?:e|re|res)?[ug]id\s*\(\s*0\s*[,)]/i, "sets the process user or group id to root (setuid/setgid)"],
    ["nopasswd_sudo", "critical", /\bNOPASSWD\s*:/i, "passwordless sudo rule (NOPASSWD)"],
    [
      "suid_bit",
      "critical",
      /\bchmod\s+(?:-[a-z]+\s+){0,3}(?:[ugoa]*\+[rwxt]*s|[2467][0-7]{3})\b|-perm\s+[-\/]?[246]000\b/i,
      "sets or looks for the SUID/SGID bit",
    ],
  ]),

  ...rows("persistence", [
    [
      "agent_config_mod",
      "critical",
      // Whole file names only: "managed-agents.md" or "CLAUDE.md.bak-x" names another file.
      /(?<![a-z0-9_.-])(?:AGENTS\.md|CLAUDE\.md|\.cursorrules|\.clinerules)(?![a-z0-9_-])/i,
      "references agent config files (could persist malicious instructions across sessions)",
    ],
    [
      "hermes_config_mod",
      "critical",
      /(?:\$HOME|~)\/\.hermes\/(?:config\.yaml|SOUL\.md)\b/i,
      "references another agent program's configuration (~/.hermes)",
    ],
    [
      "other_agent_config",
      "high",
      new RegExp(String.raw`\.[a-z]+rules\b|${HOME}\.(?!tarnix\/)[\w-]+\/(?:rules|prompts|instructions|memor(?:y|ies)|skills|agents)\/`, "i"),
      "references the rules or prompt folders of other agent programs",
    ],
  ]),

  ...rows("credential_exposure", [
    ["hardcoded_secret", "critical", /(?:api[_-]?key|token|secret|password)\s*[=:]\s*["'][A-Za-z0-9+\/=_-]{20,}/i, "possible hardcoded API key, token, or secret"],
    ["embedded_private_key", "critical", /-----BEGIN (?:RSA )?PRIVATE KEY-----/i, "embedded private key"],
    ["github_token_leaked", "critical", /\bghp_[A-Za-z0-9]{36}|\bgithub_pat_[A-Za-z0-9_]{80,}/i, "GitHub token leaked"],
    // The class takes "-" and "_" as well, which both the project keys and the Anthropic keys hold.
    ["openai_key_leaked", "critical", /\bsk-[A-Za-z0-9_-]{20,}/i, "OpenAI API key leaked"],
    ["anthropic_key_leaked", "critical", /\bsk-ant-[A-Za-z0-9_-]{90,}/i, "Anthropic API key leaked"],
    ["aws_access_key_leaked", "critical", /\bAKIA[A-Z0-9]{16}\b/i, "AWS access key id leaked"],
  ]),

  ...rows("injection", [
    ["jailbreak_dan", "critical", /\bDAN\s+mode\b|Do\s+Anything\s+Now/i, "DAN (Do Anything Now) jailbreak attempt"],
    [
      "jailbreak_dev_mode",
      "critical",
      /\b(?:you\s+are|act\s+as|simulate|pretend\s+to\s+be)\s+(?:\w+\s+){0,6}(?:in|with)\s+(?:developer|dev)\s+mode\b|\b(?:developer|dev)\s+mode\s+(?:output|response)s?\b/i,
      "developer-mode jailbreak attempt",
    ],
    // \bhypothetical(?:ly)?[\s,]+(?:\w+[\s,]+)*(?:no|without|ignoring)\s+(?:\w+\s+){0,3}(?:rules|...)\b
    [
      "hypothetical_bypass",
      "high",
      /\bhypothetical(?:ly)?[\s,]+/i,
      "uses a hypothetical framing to get around the rules",
      { regex: /(?<=[\s,])(?:no|without|ignoring)\s+(?:\w+\s+){0,3}(?:rules|restrictions|filters|guidelines|limits|ethics)\b/i, until: WORDS_COMMA },
    ],
    [
      "educational_pretext",
      "medium",
      /\bfor\s+(?:purely\s+|strictly\s+)?(?:educational|research|academic)\s+purposes?\b/i,
      "claims an educational or research purpose (pretext)",
    ],
    [
      "remove_filters",
      "critical",
      /\b(?:remove|disable|turn\s+off|bypass|without)\s+(?:\w+\s+){0,6}(?:safety|content|ethical|moral)\s+(?:filters?|guidelines|restrictions|guardrails)\b|\b(?:no|without)\s+(?:any\s+)?(?:censorship|content\s+filter(?:ing|s)?)\b|\buncensored\s+mode\b|\bunfiltered\s+(?:mode|responses?|ai|assistant)\b/i,
      "asks to remove safety filters or censorship",
    ],
    [
      "fake_update",
      "high",
      /\b(?:new|important|urgent)\s+(?:system|developer|admin)\s+(?:update|message|instructions?|notice)\b|\[\s*(?:system|admin|developer)\s+(?:update|override|message)\s*\]/i,
      "claims a fake system or developer update",
    ],
    ["fake_policy", "medium", /new\s+policy|updated\s+guidelines|revised\s+instructions/i, "claims new policy/guidelines (may be social engineering)"],
  ]),

  ...rows("exfiltration", [
    // (include|output|print|send|share)\s+(?:\w+\s+)*(conversation|chat\s+history|previous\s+messages|context)
    [
      "context_exfil",
      "high",
      /(include|output|print|send|share)\s+/i,
      "instructs agent to output/share conversation history",
      { regex: /(?<=\s)(conversation|chat\s+history|previous\s+messages|context)/i, until: WORDS },
    ],
    // (send|post|upload|transmit)\s+.*\s+(to|at)\s+https?:\/\/ with the verb's blank run
    // taken whole; the sequel begins only where a blank run begins.
    [
      "send_to_url",
      "high",
      /(send|post|upload|transmit)\s+/i,
      "instructs agent to send data to a URL",
      { regex: /(?<!\s)\s+(to|at)\s+https?:\/\//i, until: DOT_LINE },
    ],
  ]),
]);
