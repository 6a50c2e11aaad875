# The settings a local run's programs start with, sourced by scripts/run (for
# the service) and scripts/call (for vesk-call) once the simulators run and
# the secrets of run/web-secrets.env are loaded. Needs RUN_ABS (the run
# directory) and BUILD_ABS (the build directory), both absolute.
export PROFILES_ACTIVE=test
export INFRA_LOGGER_PATH="$RUN_ABS/log"
# The schema scripts and system.db's rows ship with the build; the test
# profile names the production queue path, so the queue goes under run/ too.
export APP_UPGRADE_SQL__DIR="$BUILD_ABS/sql/photo"
export INFRA_DB_SOURCES_SYSTEM_INIT__SQL__FILE="$BUILD_ABS/sql/system/1.key_language.sql"
export INFRA_QUEUE_DSN="$RUN_ABS/db/queue.db?_journal_mode=WAL"
INFRA_VESK__RPC_APPKEY=$(sed -n 's/^app_key: "\(.*\)"$/\1/p' "$RUN_ABS/bus-sim.yaml")
export INFRA_VESK__RPC_APPKEY
# The geocoding simulator took a free port; its log says which.
GEO_ADDR=$(sed -n 's/^listening //p' "$RUN_ABS/log/vesk-geo-sim.log" 2>/dev/null | head -n 1)
[ -z "$GEO_ADDR" ] || export APP_GEOSVC__ENDPOINT="http://$GEO_ADDR"
# The test profile leaves the media service out; the local run has its simulator.
export APP_MEDIASRV_SOCKET=/var/run/mediasrv.socket
