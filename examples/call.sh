#!/usr/bin/env bash
# Makes an incoming call on the example CRM: examples/call.sh USER_ID CALLER
# The agent page of that user shows it at once (its poll waits for the call).
# With --ago SECONDS the call rang that long ago: a page opened later lists
# it as missed.
exec php "$(dirname "$0")/crm/bin/call.php" "$@"
