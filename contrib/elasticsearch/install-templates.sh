#!/bin/sh
# Installs what makes Tavro's export easy to search: the ingest pipeline that
# stamps every document with the time the cluster received it ("indexedAt";
# status and version documents carry no time of their own) and the index
# templates of the five daily indices (dates as dates, device IDs and names
# as keywords, whole configurations kept but not indexed).
#
#   contrib/elasticsearch/install-templates.sh URL
#
# URL is the cluster's address as given to --elastic-url, credentials
# included if it needs them (https://user:password@es.example.com:9200).
# CURL_OPTS adds curl options, for example CURL_OPTS="--cacert http_ca.crt"
# for a cluster whose certificate the system does not trust. Elasticsearch
# 6.5 or later (templates with mapping types before 7), 7.8 or later, and
# OpenSearch. Run it before the server writes its first documents of a day:
# a template applies to indices created after it.
set -eu
url=${1:?usage: install-templates.sh URL}
url=${url%/}
here=$(cd "$(dirname "$0")" && pwd)
opts=${CURL_OPTS:-}

root=$(curl -fsS $opts "$url/")
major=$(printf '%s\n' "$root" | tr ',{' '\n\n' | sed -n 's/.*"number" *: *"\([0-9][0-9]*\)\..*/\1/p' | head -n 1)
if [ -z "$major" ]; then
    echo "install-templates.sh: no version number in the cluster's answer" >&2
    exit 1
fi
if printf '%s' "$root" | grep -q '"distribution" *: *"opensearch"'; then
    major=99
fi

put() {
    printf 'PUT %s: ' "$1"
    curl -fsS $opts -X PUT -H 'Content-Type: application/json' --data-binary "@$2" "$url/$1"
    echo
}

put _ingest/pipeline/tavro-indexed-at "$here/pipeline.json"
for base in status versions connections events configs; do
    if [ "$major" -lt 7 ]; then
        put "_template/tavro-$base" "$here/templates-6.x/$base.json"
    else
        put "_index_template/tavro-$base" "$here/templates/$base.json"
    fi
done
