import { FieldType, type DataFrame } from '@grafana/data';
import { lastValueFrom } from 'rxjs';

import { annotationSupport, framesToAnnotations } from './annotations';
import { decodeJsonFields } from './frames';
import { logsFrame } from './test/fixtures';

describe('annotations', () => {
  it('marks each log line with its time, body and level, service and host as tags', () => {
    const frame = decodeJsonFields(
      logsFrame([{ id: '1', body: 'deploy done', labels: '{"resource.service.name":"api","resource.host.name":"web-1"}' }])
    );
    expect(framesToAnnotations([frame])).toEqual([
      { time: 1700000000000, timeEnd: 1700000000000, text: 'deploy done', tags: ['info', 'api', 'web-1'] },
    ]);
  });

  it('marks each found trace as a region from its first to its last span', () => {
    const traces: DataFrame = {
      name: 'Traces',
      length: 2,
      fields: [
        { name: 'TraceID', type: FieldType.string, config: {}, values: ['t1', 't2'] },
        { name: 'FirstSpan', type: FieldType.time, config: {}, values: [1000, null] },
        { name: 'LastSpan', type: FieldType.time, config: {}, values: [1500, 3] },
        { name: 'SpanCount', type: FieldType.number, config: {}, values: [4, 1] },
        { name: 'Services', type: FieldType.string, config: {}, values: ['api, db', 'x'] },
        { name: 'Operations', type: FieldType.string, config: {}, values: ['GET /cart', 'y'] },
      ],
    };
    // A trace whose first span lies outside Grafana's time range has no place on the graph.
    expect(framesToAnnotations([traces])).toEqual([
      { time: 1000, timeEnd: 1500, isRegion: true, title: 'GET /cart', text: 'Trace t1 (4 spans): GET /cart', tags: ['api', 'db'] },
    ]);
  });

  it('runs log listings and trace searches only', async () => {
    const prepare = (target: object) => annotationSupport.prepareQuery!({ target, enable: true, name: 'a', iconColor: 'red' } as never);
    expect(prepare({ refId: 'A', signal: 'logs', search: 'deploy' })).toMatchObject({ signal: 'logs', search: 'deploy' });
    expect(prepare({ refId: 'A', signal: 'traces' })).toMatchObject({ signal: 'traces' });
    expect(prepare({ refId: 'A', signal: 'metrics', metric: 'm' })).toBeUndefined();
    expect(prepare({ refId: 'A', signal: 'logs', operation: 'count' })).toBeUndefined();
    expect(await lastValueFrom(annotationSupport.processEvents!({} as never, []))).toEqual([]);
  });
});
