import { PageFrame, Card } from '../../components/ui/Card';

export default function ActionsPage() {
  return (
    <PageFrame title="Action Center">
      <Card title="Approved action items" description="Action items you approved in your meetings' summaries appear here, each with a link to where it was said." />
    </PageFrame>
  );
}
