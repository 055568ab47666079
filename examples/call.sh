#!/usr/bin/env bash
# Makes an incoming call on the example CRM: examples/call.sh USER_ID CALLER
# The agent page of that user shows it within about a second.
exec php "$(dirname "$0")/crm/bin/call.php" "$@"
