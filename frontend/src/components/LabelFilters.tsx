import * as React from 'react';
import { useEffect, useRef, useState } from 'react';
import type { SelectableValue } from '@grafana/data';
import { Button, FieldValidationMessage, IconButton, InlineField, Input, Select, Stack } from '@grafana/ui';

import { sameField } from '../dimensions';

interface Row {
  /** Keeps each row's own picker state when rows above it are removed. */
  uid: number;
  key: string;
  value: string;
}

let nextRowUid = 1;

export interface LabelFiltersProps {
  /** Prefix of the element ids, unique per query row. */
  idPrefix: string;
  labels: Record<string, string> | undefined;
  /** The keys the backend accepts for this signal, every spelling. */
  keys: readonly string[];
  /** The keys the key picker offers: one spelling per field. */
  offered: readonly string[];
  max: number;
  /** Suggests values for a key; without it values are typed freely. */
  loadValues?: (key: string) => Promise<string[]>;
  /** Dashboard variables offered as values, such as $host. */
  variables?: string[];
  /** A warning about a value as it stands, such as a variable that may hold several values. */
  valueNote?: (value: string) => string | undefined;
  onChange: (labels: Record<string, string>) => void;
}

function rowsOf(labels: Record<string, string> | undefined): Row[] {
  return Object.entries(labels ?? {}).map(([key, value]) => ({ uid: nextRowUid++, key, value }));
}

/** Only complete rows filter anything; a row still being filled in stays on screen only. */
function labelsOf(rows: Row[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const row of rows) {
    if (row.key !== '' && row.value !== '') {
      out[row.key] = row.value;
    }
  }
  return out;
}

function sameLabels(a: Record<string, string>, b: Record<string, string>): boolean {
  const ak = Object.keys(a).sort();
  const bk = Object.keys(b).sort();
  return ak.length === bk.length && ak.every((k, i) => k === bk[i] && a[k] === b[k]);
}

interface ValuePickerProps {
  id: string;
  labelKey: string;
  value: string;
  loadValues?: (key: string) => Promise<string[]>;
  variables?: string[];
  onChange: (value: string) => void;
}

function ValuePicker({ id, labelKey, value, loadValues, variables = [], onChange }: ValuePickerProps) {
  const [options, setOptions] = useState<Array<SelectableValue<string>>>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string>();

  if (!loadValues) {
    return (
      <Input
        id={id}
        aria-label={`Value of ${labelKey || 'label'}`}
        value={value}
        width={30}
        placeholder="value"
        onChange={(e) => onChange(e.currentTarget.value)}
      />
    );
  }

  const load = () => {
    if (!labelKey) {
      return;
    }
    setLoading(true);
    setError(undefined);
    loadValues(labelKey)
      .then((values) => setOptions(values.map((v) => ({ label: v, value: v }))))
      .catch((err: unknown) => setError(errorText(err)))
      .finally(() => setLoading(false));
  };

  const current = value ? [{ label: value, value }] : [];
  const variableOptions = variables.map((v) => ({ label: v, value: v, description: 'Dashboard variable' }));
  return (
    <InlineField invalid={!!error} error={error} transparent>
      <Select<string>
        inputId={id}
        aria-label={`Value of ${labelKey || 'label'}`}
        width={30}
        placeholder="value"
        allowCustomValue
        isLoading={loading}
        options={[
          ...current.filter((c) => !options.some((o) => o.value === c.value) && !variables.includes(c.value)),
          ...variableOptions,
          ...options,
        ]}
        value={value || null}
        onOpenMenu={load}
        onChange={(selected) => onChange(selected?.value ?? '')}
        noOptionsMessage={labelKey ? 'No values seen in the last hour' : 'Choose a label first'}
      />
    </InlineField>
  );
}

/** Reads the message a failed resource call carries, whatever shape Grafana gave it. */
export function errorText(err: unknown): string {
  if (typeof err === 'object' && err !== null) {
    const e = err as { data?: unknown; message?: unknown; statusText?: unknown; status?: unknown };
    if (typeof e.data === 'string' && e.data.trim() !== '') {
      return e.data;
    }
    if (typeof e.data === 'object' && e.data !== null && typeof (e.data as { message?: unknown }).message === 'string') {
      return (e.data as { message: string }).message;
    }
    if (typeof e.message === 'string' && e.message !== '') {
      return e.message;
    }
    if (typeof e.statusText === 'string' && e.statusText !== '') {
      return `${e.status ?? ''} ${e.statusText}`.trim();
    }
  }
  return typeof err === 'string' ? err : 'Request failed';
}

export function LabelFilters({ idPrefix, labels, keys, offered, max, loadValues, variables, valueNote, onChange }: LabelFiltersProps) {
  const [rows, setRows] = useState<Row[]>(() => rowsOf(labels));
  const emitted = useRef<Record<string, string>>(labelsOf(rows));

  // Follow changes made elsewhere (a signal switch, a query loaded from history).
  useEffect(() => {
    const incoming = labels ?? {};
    if (!sameLabels(incoming, emitted.current)) {
      emitted.current = incoming;
      setRows(rowsOf(incoming));
    }
  }, [labels]);

  const update = (next: Row[]) => {
    setRows(next);
    const out = labelsOf(next);
    if (!sameLabels(out, emitted.current)) {
      emitted.current = out;
      onChange(out);
    }
  };

  const setRow = (index: number, patch: Partial<Row>) =>
    update(rows.map((row, i) => (i === index ? { ...row, ...patch } : row)));

  return (
    <Stack direction="column" gap={0.5}>
      {rows.map((row, index) => {
        const used = rows.filter((_, i) => i !== index).map((r) => r.key);
        // A field already filtered in another row, under any spelling, is not offered again.
        const keyOptions = offered.filter((k) => !used.some((u) => sameField(u, k))).map((k) => ({ label: k, value: k }));
        const shownKey = row.key !== '' && !keyOptions.some((o) => o.value === row.key);
        const unknownKey = row.key !== '' && !keys.includes(row.key);
        const problem = unknownKey
          ? `${row.key} cannot be filtered on here`
          : row.key !== '' && row.value === ''
            ? 'Not applied until a value is set'
            : valueNote?.(row.value);
        return (
          <div key={row.uid}>
            <Stack gap={0.5} alignItems="center">
              <Select<string>
                inputId={`${idPrefix}-label-key-${index}`}
                aria-label={`Label ${index + 1}`}
                width={28}
                placeholder="label"
                options={shownKey ? [{ label: row.key, value: row.key }, ...keyOptions] : keyOptions}
                value={row.key || null}
                onChange={(selected) => setRow(index, { key: selected?.value ?? '', value: '' })}
              />
              <span>=</span>
              <ValuePicker
                id={`${idPrefix}-label-value-${index}`}
                labelKey={row.key}
                value={row.value}
                loadValues={loadValues}
                variables={variables}
                onChange={(value) => setRow(index, { value })}
              />
              <IconButton
                name="times"
                tooltip="Remove filter"
                aria-label={`Remove label ${index + 1}`}
                onClick={() => update(rows.filter((_, i) => i !== index))}
              />
            </Stack>
            {problem && <FieldValidationMessage>{problem}</FieldValidationMessage>}
          </div>
        );
      })}
      <div>
        <Button
          variant="secondary"
          size="sm"
          icon="plus"
          disabled={rows.length >= max}
          tooltip={rows.length >= max ? `At most ${max} label filters` : undefined}
          onClick={() => setRows([...rows, { uid: nextRowUid++, key: '', value: '' }])}
        >
          Add label filter
        </Button>
      </div>
    </Stack>
  );
}
