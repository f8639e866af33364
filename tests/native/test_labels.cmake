# CTest reads this after the GoogleTest cases are discovered (they exist only
# at test time, in tarnix_tests_TESTS) and labels them by name, so the suites
# choose tests by label (scripts/test) instead of by a hand-kept expression:
#   threads         tests of the parts that start threads: the proxy and its
#                   tunnels, the command runner and shell commands, the command
#                   bridge and its async commands, the HTTP client, the close
#                   watchdog, the login shell, the MCP process bridge, the write
#                   queue of atomic writes, the sandbox's relays, the serve
#                   front end's bounds. ThreadSanitizer runs these.
#   untrusted-input tests of the native parts that read what another party
#                   writes: network peers (proxy, serve front end, HTTP client),
#                   the page's arguments (argument readers, scopes and globs of
#                   the fs plugin, the bridge under hostile input), child
#                   processes (MCP bridge, command runner), files left on disk
#                   (secret store, message log, kept records) and the sandbox.
#   tsan-skip       left out under ThreadSanitizer, for the reason beside each.
# A name matches a label when it matches one of the label's expressions.

set(_tarnix_threads
  "^Proxy" "^Pipes/ProxyTunnel\\." "^CommandRunner" "^ShellCommands" "^CommandBridge" "^HttpPlugin"
  "^FsPluginTest\\." "^MainWindowClose\\." "^LoginShell\\." "^AtomicWrite" "^Sandbox" "^ServeBounds\\."
  "^McpBridge")

set(_tarnix_untrusted_input
  "^Proxy" "^Pipes/ProxyTunnel\\."
  "^Serve" "^ByteBodies\\." "^ParseUntrustedJson\\." "^HostileInput\\." "^AssetResolve\\."
  "^HttpPlugin" "^AddressPolicy\\."
  "^FsPluginTest\\." "^Cases/AppFsScope\\." "^Cases/PathGlob\\." "^PathGlob\\." "^GlobEscape\\."
  "^ResolvedScope\\." "^Cases/UrlPattern\\." "^Table/ArgumentReaders\\."
  "^McpBridge" "^CommandRunner\\."
  "^SecretStoreLoad\\." "^SecretStoreFormat\\." "^MessageLog" "^KeptRecords\\." "^ConversationFiles\\."
  "^Sandbox")

set(_tarnix_tsan_skip
  # The thousand idle connections: the checker's slow thread starts overrun
  # the test's time bounds. Runs in the plain and address-checked suites.
  "^ProxyHostile\\.SlowClientIdleSocketsAndTheBounds$"
  # Died once without output under full parallel load while it passes alone.
  "^MainWindowClose\\.AWatchdogThatOutlivesItsApplicationDoesNothing$"
  # 48 MiB of events take close to a minute under the checker.
  "^ServeBounds\\.AnEventStreamThatNeverReadsIsClosedOnceItsQueuePassesTheBound$"
  # The confinement attacks test mounts and the system-call filter, not
  # threads, and run as a second user with copies of the programs.
  "^SandboxHardening")

foreach(_tarnix_test IN LISTS tarnix_tests_TESTS)
  set(_tarnix_labels)
  foreach(_tarnix_label IN ITEMS threads untrusted-input tsan-skip)
    string(REPLACE "-" "_" _tarnix_var "_tarnix_${_tarnix_label}")
    foreach(_tarnix_pattern IN LISTS ${_tarnix_var})
      if(_tarnix_test MATCHES "${_tarnix_pattern}")
        list(APPEND _tarnix_labels ${_tarnix_label})
        break()
      endif()
    endforeach()
  endforeach()
  if(_tarnix_labels)
    set_tests_properties("${_tarnix_test}" PROPERTIES LABELS "${_tarnix_labels}")
  endif()
endforeach()
