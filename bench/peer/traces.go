package main

import (
	"errors"
	"strconv"
	"strings"

	"github.com/grafana/grafana-plugin-sdk-go/data"
)

type storedSpan struct {
	SchemaVersion          uint32 `json:"schema_version"`
	Signal                 string `json:"signal"`
	CollectorID            string `json:"collector_id"`
	TraceID                string `json:"trace_id"`
	SpanID                 string `json:"span_id"`
	ParentSpanID           string `json:"parent_span_id"`
	TraceState             string `json:"trace_state"`
	Name                   string `json:"name"`
	Kind                   string `json:"kind"`
	StartMs                int64  `json:"start_ms"`
	EndMs                  int64  `json:"end_ms"`
	StartNs                string `json:"start_ns"`
	EndNs                  string `json:"end_ns"`
	DurationNs             uint64 `json:"duration_ns"`
	Status                 any    `json:"status"`
	Resource               any    `json:"resource"`
	Scope                  any    `json:"scope"`
	Attributes             any    `json:"attributes"`
	Events                 []any  `json:"events"`
	Links                  []any  `json:"links"`
	Flags                  uint32 `json:"flags"`
	DroppedAttributesCount uint32 `json:"dropped_attributes_count"`
	DroppedEventsCount     uint32 `json:"dropped_events_count"`
	DroppedLinksCount      uint32 `json:"dropped_links_count"`
}

var (
	errEventTimestampMissing = errors.New("Span event timestamp missing")
	errInvalidEventTimestamp = errors.New("Invalid span event timestamp")
	errInvalidStartTimestamp = errors.New("Invalid span start timestamp")
)

// parseDecimal reads an optional plus sign and digits that fit 64 unsigned bits.
func parseDecimal(s string) (uint64, bool) {
	s = strings.TrimPrefix(s, "+")
	if s == "" || s[0] == '+' || s[0] == '-' {
		return 0, false
	}
	v, err := strconv.ParseUint(s, 10, 64)
	return v, err == nil
}

type eventField struct {
	Key   string `json:"key"`
	Value any    `json:"value"`
}

type spanLog struct {
	Fields    []any     `json:"fields"`
	Name      any       `json:"name"`
	Timestamp jsonFloat `json:"timestamp"`
}

type spanReference struct {
	SpanID  any   `json:"spanID"`
	Tags    []tag `json:"tags"`
	TraceID any   `json:"traceID"`
}

func spanLogs(span *storedSpan) (string, error) {
	logs := make([]spanLog, 0, len(span.Events))
	for _, event := range span.Events {
		ts, ok := member(event, "timestamp_ns").(string)
		if !ok {
			return "", errEventTimestampMissing
		}
		ns, ok := parseDecimal(ts)
		if !ok {
			return "", errInvalidEventTimestamp
		}
		name := member(event, "name")
		fields := []any{}
		for _, t := range attributeTags(member(event, "attributes"), "") {
			fields = append(fields, t)
		}
		fields = append(fields, eventField{Key: "event", Value: name})
		logs = append(logs, spanLog{Fields: fields, Name: name, Timestamp: jsonFloat(float64(ns) / 1e6)})
	}
	return compactJSON(logs), nil
}

func spanReferences(span *storedSpan) string {
	refs := make([]spanReference, 0, len(span.Links))
	for _, link := range span.Links {
		refs = append(refs, spanReference{
			SpanID:  member(link, "span_id"),
			Tags:    attributeTags(member(link, "attributes"), ""),
			TraceID: member(link, "trace_id"),
		})
	}
	return compactJSON(refs)
}

func spanTags(span *storedSpan) string {
	tags := attributeTags(span.Attributes, "")
	if stringMember(span.Status, "code") == "error" {
		tags = append(tags, tag{Key: "error", Type: "boolean", Value: true})
	}
	tags = append(tags, attributeTags(member(span.Scope, "attributes"), "otel.scope.")...)
	return compactJSON(tags)
}

func statusCode(status any) int32 {
	switch stringMember(status, "code") {
	case "ok":
		return 1
	case "error":
		return 2
	}
	return 0
}

// traceJob decodes the spans, builds the "Trace" frame and writes its Arrow bytes.
func traceJob(records [][]byte) ([]byte, error) {
	frame, err := traceFrame(records)
	if err != nil {
		return nil, err
	}
	return frame.MarshalArrow()
}

func traceFrame(records [][]byte) (*data.Frame, error) {
	spans := make([]storedSpan, len(records))
	for i, r := range records {
		if err := decodeRecord(r, &spans[i]); err != nil {
			return nil, err
		}
	}
	n := len(spans)
	texts := func() []string { return make([]string, n) }
	traceIDs, spanIDs, parentIDs, operations := texts(), texts(), texts(), texts()
	services, namespaces, serviceTags := texts(), texts(), texts()
	logs, references, tags, kinds := texts(), texts(), texts(), texts()
	messages, libraries, versions, states := texts(), texts(), texts(), texts()
	starts := make([]float64, n)
	durations := make([]float64, n)
	codes := make([]int32, n)
	for i := range spans {
		span := &spans[i]
		resourceAttributes := member(span.Resource, "attributes")
		serviceTags[i] = compactJSON(attributeTags(resourceAttributes, ""))
		tags[i] = spanTags(span)
		text, err := spanLogs(span)
		if err != nil {
			return nil, err
		}
		logs[i] = text
		references[i] = spanReferences(span)
		start, ok := parseDecimal(span.StartNs)
		if !ok {
			return nil, errInvalidStartTimestamp
		}
		starts[i] = float64(start) / 1e6
		traceIDs[i] = span.TraceID
		spanIDs[i] = span.SpanID
		parentIDs[i] = span.ParentSpanID
		operations[i] = span.Name
		services[i] = stringMember(member(resourceAttributes, "service.name"), "value")
		namespaces[i] = stringMember(member(resourceAttributes, "service.namespace"), "value")
		durations[i] = float64(span.DurationNs) / 1e6
		kinds[i] = span.Kind
		codes[i] = statusCode(span.Status)
		messages[i] = stringMember(span.Status, "message")
		libraries[i] = stringMember(span.Scope, "name")
		versions[i] = stringMember(span.Scope, "version")
		states[i] = span.TraceState
	}
	frame := data.NewFrame("Trace",
		data.NewField("traceID", nil, traceIDs),
		data.NewField("spanID", nil, spanIDs),
		data.NewField("parentSpanID", nil, parentIDs),
		data.NewField("operationName", nil, operations),
		data.NewField("serviceName", nil, services),
		data.NewField("serviceNamespace", nil, namespaces),
		data.NewField("serviceTags", nil, serviceTags),
		data.NewField("startTime", nil, starts),
		data.NewField("duration", nil, durations),
		data.NewField("logs", nil, logs),
		data.NewField("references", nil, references),
		data.NewField("tags", nil, tags),
		data.NewField("kind", nil, kinds),
		data.NewField("statusCode", nil, codes),
		data.NewField("statusMessage", nil, messages),
		data.NewField("instrumentationLibraryName", nil, libraries),
		data.NewField("instrumentationLibraryVersion", nil, versions),
		data.NewField("traceState", nil, states),
	)
	frame.RefID = "A"
	frame.Meta = signalMeta(data.VisTypeTrace, "traces", []string{"serviceTags", "tags", "logs", "references"}, true)
	return frame, nil
}
