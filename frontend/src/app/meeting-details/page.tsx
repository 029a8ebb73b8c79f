import { useSearchParams } from 'react-router-dom';
import { PageFrame, Card } from '../../components/ui/Card';

export default function MeetingDetailsPage() {
  const [params] = useSearchParams();
  const id = params.get('id');
  return (
    <PageFrame title="Meeting details">
      <Card title={id ? 'Meeting' : 'No meeting selected'} description={id ? `Meeting ${id}` : 'Choose a meeting in the sidebar.'} testId="meeting-details" />
    </PageFrame>
  );
}
