import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import * as React from 'react';
import { useState } from 'react';

import type { LumoDataSource } from '../datasource';
import type { LumoVariableQuery } from '../variables';
import { VariableQueryEditor } from './VariableQueryEditor';

function renderEditor(initial: LumoVariableQuery) {
  const latest: { current?: LumoVariableQuery } = {};
  const ds = { metricNames: vi.fn(async () => ['system.cpu.time', 'system.memory.usage']) };
  function Host() {
    const [query, setQuery] = useState(initial);
    return (
      <VariableQueryEditor
        query={query}
        datasource={ds as unknown as LumoDataSource}
        onRunQuery={() => {}}
        onChange={(next) => {
          latest.current = next as LumoVariableQuery;
          setQuery(next as LumoVariableQuery);
        }}
      />
    );
  }
  render(<Host />);
  return { latest, ds };
}

describe('variable query editor', () => {
  it('builds a label values query from a metric and a label, with its text form', async () => {
    const user = userEvent.setup();
    const { latest, ds } = renderEditor({ refId: 'v' });
    expect(screen.getByTestId('lumo-variable-definition')).toHaveTextContent('metrics()');
    await user.click(screen.getByRole('radio', { name: 'Label values' }));
    await user.click(screen.getByLabelText('Metric'));
    await user.click(await screen.findByText('system.cpu.time'));
    await user.click(screen.getByLabelText('Label'));
    await user.click(await screen.findByText('attributes.cpu.mode'));
    expect(ds.metricNames).toHaveBeenCalled();
    expect(latest.current).toMatchObject({
      kind: 'labelValues',
      metric: 'system.cpu.time',
      label: 'attributes.cpu.mode',
      query: 'label_values(system.cpu.time, attributes.cpu.mode)',
    });
  });

  it('opens a saved text query in its form', () => {
    renderEditor({ refId: 'v', query: 'label_keys(logs)' });
    expect(screen.getByRole('radio', { name: 'Label keys' })).toBeChecked();
    expect(screen.getByRole('radio', { name: 'Logs and traces' })).toBeChecked();
  });
});
